/*
 * Writes profile reports and memory profiles to temporary files and checks the result both byte by
 * byte and through the generated Cap'n Proto readers. The checks cover root and struct sizes and
 * the data-section offset of each field. They also cover how kinds outside the enumerants and
 * optional tensors are stored, and the order in which objects are allocated. Further cases check
 * that the descriptor is closed when writing fails and that the capnp tool can decode both file
 * types.
 */
#include <capnp/any.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ipu/package/profile.hpp"
#include "memory_profile.capnp.h"
#include "profile.capnp.h"
#include "test_util.hpp"

namespace ipu::package {
namespace {

namespace s = schema;
using test::at;
using test::load_u32;
using test::load_u64;
using test::ReadMessage;
using test::Shape;
using test::shape_of;
using test::TempPath;
using test::write_bytes;

TEST(ProfileFile, EmptyReport) {
  ProfileReport report;
  report.clock = 1500000000;
  const auto bytes = write_bytes(report);
  // Root struct by raw bytes: (2, 1), version 3 at d 0, clock at d 8.
  ASSERT_GE(bytes.size(), 8u + 4 * 8);
  EXPECT_EQ(load_u32(&bytes[8 + 4]), 2u | (1u << 16));
  // The segment starts at byte 8 and the root struct at byte 16, one word after its pointer.
  EXPECT_EQ(load_u32(&bytes[16]), 3u);
  EXPECT_EQ(load_u64(&bytes[24]), 1500000000u);
  ReadMessage message(bytes);
  const auto root = message.root<s::Profile>();
  // An empty report still carries a non-null, zero-length tiles list.
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(ProfileFile, SamplesAndStepsReadBack) {
  // ProfileStep fields: name, detail, metadata pairs, three counters and a kind.
  ProfileStep exchange{"exchange", "", {{"send_count", "2"}, {"send_bytes", "64"}}, {4, 5, 6}, step_kind::kExchange};
  ProfileStep idle{"idle", "phase 9", {}, {7, 8, 9}, step_kind::kIdle};
  // 200 lies outside the step kinds and checks that the writer stores it unchanged.
  ProfileStep odd{"odd", "", {}, {0, 0, 0}, 200};
  // One tile numbered 1234 with three samples; each sample pairs a step with start and end values,
  // and the report's last field is the clock.
  ProfileReport report{{TileProfile{{{exchange, 10, 20}, {idle, 20, 25}, {odd, 25, 30}}, 1234}}, 1000};
  const auto bytes = write_bytes(report);
  ReadMessage message(bytes);
  const auto tiles = message.root<s::Profile>().getTiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(shape_of(tiles[0]), Shape(1, 1));
  EXPECT_EQ(tiles[0].getTile(), 1234u);
  const auto samples = tiles[0].getSamples();
  ASSERT_EQ(samples.size(), 3u);
  // A sample keeps its two u32 bounds in one data word and its step behind the single pointer;
  // sample 1 holds 20 and 25.
  EXPECT_EQ(shape_of(samples[0]), Shape(1, 1));
  const auto sample_data = capnp::AnyStruct::Reader(samples[1]).getDataSection();
  EXPECT_EQ(load_u32(&sample_data[0]), 20u);
  EXPECT_EQ(load_u32(&sample_data[4]), 25u);

  const auto first = samples[0].getStep();
  // A step has two data words and three pointers (name, detail and metadata); its three counters
  // sit at bytes 0, 4 and 8.
  EXPECT_EQ(shape_of(first), Shape(2, 3));
  EXPECT_EQ(first.getName(), "exchange");
  EXPECT_EQ(first.getDetail(), "");
  ASSERT_EQ(first.getMetadata().size(), 2u);
  // Each metadata pair is two text pointers, key then value, with no data.
  EXPECT_EQ(shape_of(first.getMetadata()[1]), Shape(0, 2));
  EXPECT_EQ(first.getMetadata()[1].getKey(), "send_bytes");
  EXPECT_EQ(first.getMetadata()[1].getValue(), "64");
  const auto first_data = capnp::AnyStruct::Reader(first).getDataSection();
  EXPECT_EQ(load_u32(&first_data[0]), 4u);
  EXPECT_EQ(load_u32(&first_data[4]), 5u);
  EXPECT_EQ(load_u32(&first_data[8]), 6u);

  const auto second = samples[1].getStep();
  // A step with no metadata still gets an empty list, not a null pointer.
  EXPECT_TRUE(second.hasMetadata());
  EXPECT_EQ(second.getMetadata().size(), 0u);
  const auto second_data = capnp::AnyStruct::Reader(second).getDataSection();
  EXPECT_EQ(second_data[12], 3u);  // the kind, a 16-bit enum value at byte 12
  EXPECT_EQ(second_data[13], 0u);
  EXPECT_EQ(second.getKind(), s::StepKind::IDLE);

  const auto third_data = capnp::AnyStruct::Reader(samples[2].getStep()).getDataSection();
  EXPECT_EQ(third_data[12], 200u) << "kinds outside the enumerants are stored unchanged";
}

TEST(MemoryProfileFile, RegionsReadBackByRawOffset) {
  // The largest u64, used as an open last phase; it must come back unchanged.
  constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();
  MemoryProfile profile;
  TileMemory tile;
  tile.logical_tile = 3;
  tile.physical_tile = 0x41;
  // Region fields: optional tensor, kind, name, first phase, last phase, address and byte count.
  tile.regions.push_back({std::nullopt, "exchange_staging", "staging", 4, 5, 0x50000, 64});
  tile.regions.push_back({0, "home", "tensor 0", 0, kOpen, 0x58000, 128});
  tile.regions.push_back({0x1'0000'0002, "home_alias", "alias", 2, 9, 0x58040, 32});
  profile.tiles.push_back(tile);
  const auto bytes = write_bytes(profile);

  EXPECT_EQ(load_u32(&bytes[8 + 4]), 2u | (1u << 16));
  // The root data holds 1, 0x4C000 and 0x9C000 at bytes 0, 4 and 8 of the struct.
  EXPECT_EQ(load_u32(&bytes[16]), 1u);
  EXPECT_EQ(load_u32(&bytes[20]), 0x4C000u);
  EXPECT_EQ(load_u32(&bytes[24]), 0x9C000u);

  ReadMessage message(bytes);
  const auto tiles = message.root<s::MemoryProfile>().getTiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(shape_of(tiles[0]), Shape(1, 1));
  const auto tile_data = capnp::AnyStruct::Reader(tiles[0]).getDataSection();
  // Logical tile at byte 0, physical tile at byte 4.
  EXPECT_EQ(load_u32(&tile_data[0]), 3u);
  EXPECT_EQ(load_u32(&tile_data[4]), 0x41u);
  const auto regions = tiles[0].getRegions();
  ASSERT_EQ(regions.size(), 3u);
  // Each region has five data words and two pointers, for kind and name.
  EXPECT_EQ(shape_of(regions[0]), Shape(5, 2));

  struct Expected {
    std::uint32_t address, bytes, present_bit;
    std::uint64_t tensor, first, last;
    const char* kind;
  };
  // The absent tensor and tensor 0 both store 0 at byte 16 and differ only in the presence bit at
  // byte 8. The value 0x1'0000'0002 checks that the tensor keeps all 64 bits.
  const Expected expected[] = {
      {0x50000, 64, 0, 0, 4, 5, "exchange_staging"},
      {0x58000, 128, 1, 0, 0, kOpen, "home"},
      {0x58040, 32, 1, 0x1'0000'0002, 2, 9, "home_alias"},
  };
  for (unsigned i = 0; i < 3; ++i) {
    // SCOPED_TRACE adds the region index to each failure message.
    SCOPED_TRACE(i);
    const auto data = capnp::AnyStruct::Reader(regions[i]).getDataSection();
    EXPECT_EQ(load_u32(&data[0]), expected[i].address);
    EXPECT_EQ(load_u32(&data[4]), expected[i].bytes);
    EXPECT_EQ(load_u64(&data[8]), expected[i].present_bit) << "only bit 0 of d 8 is used";
    EXPECT_EQ(load_u64(&data[16]), expected[i].tensor);
    EXPECT_EQ(load_u64(&data[24]), expected[i].first);
    EXPECT_EQ(load_u64(&data[32]), expected[i].last);
    EXPECT_EQ(regions[i].getKind(), expected[i].kind);
  }
  EXPECT_EQ(regions[1].getName(), "tensor 0");
}

// Objects follow record order: each sample's step struct, then its name,
// detail and metadata pairs (key, then value); each region's kind, then name.
TEST(ProfileFile, ObjectsAreLaidOutInRecordOrder) {
  ProfileStep a{"a", "da", {{"k1", "v1"}, {"k2", "v2"}}, {1, 2, 3}, step_kind::kCompute};
  ProfileStep b{"b", "db", {{"k3", "v3"}}, {4, 5, 6}, step_kind::kSync};
  // Two tiles, tile 1 with two samples and tile 2 with one, so the order spans a tile boundary.
  const ProfileReport report{{TileProfile{{{a, 1, 2}, {b, 2, 3}}, 1}, TileProfile{{{b, 5, 6}}, 2}}, 100};
  const auto bytes = write_bytes(report);
  ASSERT_EQ(load_u32(&bytes[0]), 0u) << "one segment";
  ReadMessage message(bytes);
  const auto root = message.root<s::Profile>();
  std::vector<std::pair<std::string, const void*>> order{{"root", at(root)}};
  // All tile structs come before any tile's samples.
  for (unsigned t = 0; t < root.getTiles().size(); ++t) order.emplace_back("tile", at(root.getTiles()[t]));
  for (unsigned t = 0; t < root.getTiles().size(); ++t) {
    const auto samples = root.getTiles()[t].getSamples();
    // Element 0 stands for the sample list; step structs follow it, each trailed by its own texts
    // and metadata.
    order.emplace_back("samples", at(samples[0]));
    for (unsigned i = 0; i < samples.size(); ++i) {
      const auto step = samples[i].getStep();
      order.emplace_back("step", at(step));
      order.emplace_back("name", at(step.getName()));
      order.emplace_back("detail", at(step.getDetail()));
      // The metadata list comes before its pairs' keys and values.
      order.emplace_back("metadata", at(step.getMetadata()[0]));
      for (const auto pair : step.getMetadata()) {
        order.emplace_back("key", at(pair.getKey()));
        order.emplace_back("value", at(pair.getValue()));
      }
    }
  }
  // Each address must be strictly above the previous one, and the message gives the position.
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(order[i - 1].second, order[i].second) << order[i - 1].first << " before " << order[i].first << " at " << i;

  MemoryProfile profile;
  // TileMemory fields: regions, logical tile, physical tile.
  profile.tiles.push_back({{{1, "home", "first", 0, 1, 0x4C000, 16}, {2, "home_alias", "second", 0, 1, 0x4C010, 16}}, 0, 0});
  profile.tiles.push_back({{{3, "exchange_staging", "third", 0, 1, 0x50000, 16}}, 1, 2});
  const auto memory_bytes = write_bytes(profile);
  ReadMessage memory(memory_bytes);
  const auto memory_root = memory.root<s::MemoryProfile>();
  std::vector<std::pair<std::string, const void*>> regions{{"root", at(memory_root)}};
  for (unsigned t = 0; t < memory_root.getTiles().size(); ++t) regions.emplace_back("tile", at(memory_root.getTiles()[t]));
  for (unsigned t = 0; t < memory_root.getTiles().size(); ++t) {
    const auto list = memory_root.getTiles()[t].getRegions();
    // Region structs come first, then each region's kind and name in turn.
    for (unsigned i = 0; i < list.size(); ++i) regions.emplace_back("region", at(list[i]));
    for (unsigned i = 0; i < list.size(); ++i) {
      regions.emplace_back("kind", at(list[i].getKind()));
      regions.emplace_back("name", at(list[i].getName()));
    }
  }
  for (std::size_t i = 1; i < regions.size(); ++i)
    EXPECT_LT(regions[i - 1].second, regions[i].second) << regions[i - 1].first << " before " << regions[i].first << " at " << i;
}

TEST(ProfileFile, WritersCloseTheFileOnFailure) {
  TempPath path("ro.bin");
  { File created = path.create(); }
  // Each writer gets a new read-only descriptor, because each must close the one it is handed.
  for (int which = 0; which < 2; ++which) {
    const int fd = ::open(path.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto result = which == 0 ? ProfileReport{}.write(File(fd)) : MemoryProfile{}.write(File(fd));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), PackageError::Kind::CapnProto);
    // -1 from F_GETFD means the writer closed the descriptor.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
}

TEST(ProfileFile, BothFilesDecodeWithTheStandardTool) {
  TempPath profile_path("run.profile");
  ProfileReport report{{TileProfile{{{ProfileStep{"sync", "", {}, {1, 2, 3}, step_kind::kSync}, 5, 9}}, 17}}, 1000};
  ASSERT_TRUE(report.write(profile_path.create()).has_value());
  const auto profile = test::decode_with_tool("profile.capnp", "Profile", profile_path.path());
  // The test is skipped when the capnp tool is absent, which is why the second decode below can
  // assert that the tool is present.
  if (!profile) GTEST_SKIP() << "capnp tool not found";
  ASSERT_EQ(profile->status, 0) << profile->text;
  EXPECT_NE(profile->text.find("kind = sync"), std::string::npos) << profile->text;

  TempPath memory_path("graph.memprofile");
  MemoryProfile memory{{TileMemory{{{7, "home", "weights", 0, ~std::uint64_t{0}, 0x58000, 64}}, 2, 9}}};
  ASSERT_TRUE(memory.write(memory_path.create()).has_value());
  const auto regions = test::decode_with_tool("memory_profile.capnp", "MemoryProfile", memory_path.path());
  ASSERT_TRUE(regions.has_value());
  ASSERT_EQ(regions->status, 0) << regions->text;
  // The open last phase, with all 64 bits set, is shown in decimal.
  EXPECT_NE(regions->text.find("lastPhase = 18446744073709551615"), std::string::npos) << regions->text;
}

}  // namespace
}  // namespace ipu::package

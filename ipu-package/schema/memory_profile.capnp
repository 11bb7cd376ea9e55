# The allocator memory-profile file: one message whose root is
# `MemoryProfile`.
#
# Field order fixes the byte layout noted beside each field; never reorder,
# retype or insert fields.
#
# Read a memory profile with the standard tool:
#   capnp decode memory_profile.capnp MemoryProfile < graph.memprofile

@0xbc7aa8c9da448081;

$import "/capnp/c++.capnp".namespace("ipu::package::schema");

# (2, 1)
struct MemoryProfile {
  formatVersion @0 :UInt32;       # d 0: always 1
  memoryBase @1 :UInt32;          # d 4
  memorySize @2 :UInt32;          # d 8
  tiles @3 :List(TileMemory);     # p 0
}

# (1, 1)
struct TileMemory {
  logicalTile @0 :UInt32;         # d 0
  physicalTile @1 :UInt32;        # d 4
  regions @2 :List(Region);       # p 0
}

# (5, 2)
struct Region {
  address @0 :UInt32;             # d 0
  bytes @1 :UInt32;               # d 4
  hasTensor @2 :Bool;             # d 8 bit 0
  tensor @3 :UInt64;              # d 16: 0 when there is no tensor
  firstPhase @4 :UInt64;          # d 24
  lastPhase @5 :UInt64;           # d 32: exclusive; all ones when open
  kind @6 :Text;                  # p 0
  name @7 :Text;                  # p 1
}

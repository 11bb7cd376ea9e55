# The application package file: one message whose root is `Application`.
#
# Field order is chosen so that the compiler lays the structs out exactly as
# the package format fixes them (data words, pointer count and every byte
# offset noted beside a field). Never reorder, retype or insert fields here:
# that would move bytes in files users already keep and compare.
#
# Read a package with the standard tool:
#   capnp decode package.capnp Application < app.ipupkg

@0xe2752bd022d7997f;

$import "/capnp/c++.capnp".namespace("ipu::package::schema");

# (2 data words, 11 pointers)
struct Application {
  formatVersion @0 :UInt32;       # d 0: always 2
  tileMemoryBase @1 :UInt32;      # d 4: 0x4C000
  tileMemorySize @2 :UInt32;      # d 8: 0x9C000
  label @3 :Text;                 # p 0
  target @4 :Text;                # p 1: "ipu21"
  blobs @5 :List(Blob);           # p 2, in blob index order
  tiles @6 :List(TileImage);      # p 3
  inputs @7 :List(Binding);       # p 4
  outputs @8 :List(Binding);      # p 5
  resident @9 :List(Binding);     # p 6
  hostExchange @10 :HostExchange; # p 7
  entryPoints @11 :List(EntryPoint); # p 8
  digest @12 :Data;               # p 9: SHA-256 of the application, 32 bytes
  configWrites @13 :List(ConfigWrite); # p 10
}

enum BlobEncoding {
  raw @0;   # the payload is the blob's bytes
  zstd @1;  # the payload is one Zstandard frame of the blob's bytes
}

# (2, 2)
struct Blob {
  rawLength @0 :UInt64;           # d 0
  encoding @1 :BlobEncoding;      # d 8
  digest @2 :Data;                # p 0: SHA-256 of the raw bytes
  payload @3 :Data;               # p 1
}

# (2, 1)
struct TileImage {
  physicalTile @0 :UInt32;        # d 0
  entryAddress @1 :UInt32;        # d 4
  auxWord @2 :UInt32;             # d 8
  completionAddress @3 :UInt32;   # d 12
  segments @4 :List(Segment);     # p 0
}

# (4, 0)
struct Segment {
  address @0 :UInt32;             # d 0
  memorySize @1 :UInt32;          # d 4
  blobIndex @2 :UInt32;           # d 8: low 32 bits of the blob index
  loadedBytes @3 :UInt32;         # d 12
  blobOffset @4 :UInt64;          # d 16
  flags @5 :UInt32;               # d 24
}

# (0, 4)
struct Binding {
  name @0 :Text;                  # p 0
  elementType @1 :Text;           # p 1
  shape @2 :List(UInt32);         # p 2
  slices @3 :List(BindingSlice);  # p 3
}

# (3, 0)
struct BindingSlice {
  tile @0 :UInt32;                # d 0
  tileAddress @1 :UInt32;         # d 4
  hostOffset @2 :UInt64;          # d 8
  length @3 :UInt64;              # d 16
}

# (2, 3)
struct HostExchange {
  startupMark @0 :UInt32;         # d 0
  commandPage @1 :UInt32;         # d 4
  commandOffset @2 :UInt64;       # d 8
  pages @3 :List(HostPage);       # p 0
  requiredPages @4 :List(UInt32); # p 1
  calls @5 :List(HostCall);       # p 2
}

# (2, 0)
struct HostPage {
  id @0 :UInt32;                  # d 0
  size @1 :UInt64;                # d 8
}

# (2, 3)
struct HostCall {
  commandId @0 :UInt32;           # d 0
  phases @1 :UInt32;              # d 4
  invocations @2 :UInt32 = 1;     # d 8, stored XOR its default
  name @3 :Text;                  # p 0
  inputs @4 :List(HostSlice);     # p 1
  outputs @5 :List(HostSlice);    # p 2
}

# (4, 0)
struct HostSlice {
  page @0 :UInt32;                # d 0
  pageOffset @1 :UInt64;          # d 8
  bufferOffset @2 :UInt64;        # d 16
  length @3 :UInt64;              # d 24
}

# (1, 1)
struct EntryPoint {
  id @0 :UInt32;                  # d 0
  externalSyncs @1 :UInt32;       # d 4
  name @2 :Text;                  # p 0
}

# (1, 0)
struct ConfigWrite {
  address @0 :UInt32;             # d 0
  value @1 :UInt32;               # d 4
}

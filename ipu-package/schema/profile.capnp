# The cycle-profile file: one message whose root is `Profile`.
#
# Field order fixes the byte layout noted beside each field; never reorder,
# retype or insert fields.
#
# Read a profile with the standard tool:
#   capnp decode profile.capnp Profile < run.profile

@0xd01c4fbb269f5176;

$import "/capnp/c++.capnp".namespace("ipu::package::schema");

# (2, 1)
struct Profile {
  formatVersion @0 :UInt32;       # d 0: always 3
  clock @1 :UInt64;               # d 8: device clock in Hz
  tiles @2 :List(TileProfile);    # p 0
}

# (1, 1)
struct TileProfile {
  tile @0 :UInt32;                # d 0
  samples @1 :List(Sample);       # p 0, in step order
}

# (1, 1)
struct Sample {
  start @0 :UInt32;               # d 0: cycle counter at the step's start
  end @1 :UInt32;                 # d 4: cycle counter at the step's end
  step @2 :ProfileStep;           # p 0
}

enum StepKind {
  exchange @0;
  compute @1;
  sync @2;
  idle @3;
}

# (2, 3)
struct ProfileStep {
  index @0 :UInt32;               # d 0: the step's three numbers, in order
  phase @1 :UInt32;               # d 4
  epoch @2 :UInt32;               # d 8
  kind @3 :StepKind;              # d 12; other values are kept as they are
  name @4 :Text;                  # p 0
  detail @5 :Text;                # p 1
  metadata @6 :List(MetadataPair); # p 2
}

# (0, 2)
struct MetadataPair {
  key @0 :Text;                   # p 0
  value @1 :Text;                 # p 1
}

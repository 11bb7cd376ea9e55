// Linked into a program (as the object library ipu-sim-link), this file
// registers the simulated device before main runs, so that a device path
// beginning "sim:" reaches it. An object file is always linked whole, so
// the registration survives static linking, unlike a member of an archive
// that nothing references.
#include "ipu/sim/registration.hpp"

namespace {

const bool registered = (ipu::sim::register_simulated_device(), true);

}  // namespace

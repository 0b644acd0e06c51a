// The process-wide CAN adapters as the connection entry points see them.
#pragma once

namespace nimbal {

// Closes every CAN adapter of the process (each gives its registry slots back
// to the host's CAN callbacks).
void close_can_adapters() noexcept;

}  // namespace nimbal

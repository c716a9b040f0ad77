// testing.h - for the layer's own tests: ends the layer's services so that
// the next test can initialise it afresh.
#pragma once

namespace disko::testing {

// Stops the layer's threads and forgets the initialisation (windows stay).
void shutdown();

}  // namespace disko::testing

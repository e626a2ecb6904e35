// Holds the Waker's generated code.
#include "link/waker.hpp"

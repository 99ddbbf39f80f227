#pragma once
// The private network namespaces of the test support library.
#include "ko_test/netns.h"

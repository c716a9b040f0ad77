#include "../linux/bitops.h"

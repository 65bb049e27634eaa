// The read and write pumps of a LAN link on loopback links.
#include <gtest/gtest.h>

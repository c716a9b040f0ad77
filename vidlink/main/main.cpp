#include "vidlink.h"

int main(int argc, char **argv) { return vidlink_main(argc, argv); }

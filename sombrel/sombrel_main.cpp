// The sombrel program: everything is in the driver.
#include "sombrel.h"

int main(int argc, char** argv) { return orvane_sombrel(argc, argv); }

#include "xid.h"

int main(int argc, const char* argv[]) { return xid::main(argc, argv); }

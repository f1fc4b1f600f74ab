// Compiled against one layer's include root with one header of the source tree: it builds
// only when the layer may see that header.
#include NQ_PROBE_HEADER

int main() { return 0; }

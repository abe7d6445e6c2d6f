// The relay keeps its key by the same rules as the device (mode 0600,
// created when missing, never written through an existing file).
#include "../device/key_file.cc"

// Placeholder until the tqlib stand-in lands.
extern "C" int tqlib_placeholder_symbol() { return 0; }

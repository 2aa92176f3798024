// Placeholder until the tqcv stand-in lands.
extern "C" int tqcv_placeholder_symbol() { return 0; }

// Placeholder until the tqrt stand-in lands.
extern "C" int tqrt_placeholder_symbol() { return 0; }

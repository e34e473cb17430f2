// A plug-in that lacks the driver exports, for the host's refusal.
extern "C" int NotADriver(void) {
  return 0;
}

// Floating-point arithmetic that the compiler turns into SSE instructions.
extern "C" double scale(double a, double b) { return a * b + 1.5; }
extern "C" float halve(float a) { return a / 2.0f; }

// The program that carries the tests' precompiled gtest header (cmake/OrbTest.cmake); it is
// never run.
int main() { return 0; }

// Compiled only to make the precompiled headers of cmake/TelvoPch.cmake.
int main() { return 0; }

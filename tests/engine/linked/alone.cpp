// A program of one engine library linked whole with only the libraries below it
// (tests/CMakeLists.txt): that it links shows that no file of the library calls into a library
// above it, which the programs of the whole engine would let pass; that it starts and ends
// cleanly shows that what the library's files make at static initialisation needs nothing above
// it either.
int main() {
  return 0;
}

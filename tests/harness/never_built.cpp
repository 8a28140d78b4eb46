// A test program no build makes: its test shows what a test whose program
// is missing says.
int main() { return 0; }

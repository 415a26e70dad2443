// Placeholder entry; the option parser replaces it.
int main() { return 0; }

namespace pixelfund {
int program_main();
}

int main() { return pixelfund::program_main(); }

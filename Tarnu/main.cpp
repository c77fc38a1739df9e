#include <cstdio>
#include <cstring>

// The application grows here; until its model and screens exist it only
// identifies itself.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tarnu 0.1.0");
        return 0;
    }
    std::puts(
        "Tarnu: an end-to-end-encrypted cloud drive. The application is not built yet; run scripts/test for the test "
        "suite.");
    return 0;
}

// Asks for more memory than any machine has; the allocation-failure handler must end the process.
#include <cstddef>
#include <cstdio>
#include <new>

int main() {
    const std::size_t huge = std::size_t{1} << 60;
    void* p = ::operator new(huge);
    std::puts("allocation unexpectedly succeeded");
    ::operator delete(p);
    return 0;
}

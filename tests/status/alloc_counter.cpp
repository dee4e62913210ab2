// The replaced global operator new and delete: malloc and free, with a
// count of the allocations made while counting is on. In a file of its own,
// so that no call site sees them inlined.

#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

} // namespace

namespace tg::testing
{

long allocationsSoFar()
{
    return allocations.load();
}

void countAllocations(bool on)
{
    counting = on;
}

} // namespace tg::testing

void* operator new(std::size_t size)
{
    if (counting.load())
    {
        ++allocations;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
    {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}

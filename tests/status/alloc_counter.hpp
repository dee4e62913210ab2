#pragma once
// Counts the allocations through the global operator new while an
// AllocationCount exists (alloc_counter.cpp replaces the operator for the
// executable that links it).

namespace tg::testing
{

long allocationsSoFar();
void countAllocations(bool on);

class AllocationCount
{
  public:
    AllocationCount() : start_(allocationsSoFar())
    {
        countAllocations(true);
    }
    ~AllocationCount()
    {
        countAllocations(false);
    }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    AllocationCount(AllocationCount&&) = delete;
    AllocationCount& operator=(AllocationCount&&) = delete;

    [[nodiscard]] long sinceStart() const
    {
        return allocationsSoFar() - start_;
    }

  private:
    long start_;
};

} // namespace tg::testing

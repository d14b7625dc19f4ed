// Counts every heap allocation while the scope steps: global operator new is replaced here, and
// outside AddressSanitizer (which owns malloc itself) so are the C allocation functions, since
// Qt's containers and images allocate with malloc.
#include "controls/velSimScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define SCOPE_COUNTS_MALLOC 0
#else
#define SCOPE_COUNTS_MALLOC 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void Note()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

void *Allocate(std::size_t size)
{
    // Allocate goes through std::malloc, which is itself counted when replaced, so one new can add
    // two; the tests only compare counts with zero or at least one.
    Note();
    // A zero-byte request becomes one byte so that new still gets a distinct non-null pointer;
    // malloc(0) may return null, which would be taken as failure.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *AllocateAligned(std::size_t size, std::align_val_t alignment)
{
    Note();
    void *p = nullptr;
    // posix_memalign needs an alignment that is at least, and a multiple of, sizeof(void *), so a
    // smaller requested alignment such as 4 is raised to 8 on a 64-bit build.
    if (posix_memalign(&p, std::max(sizeof(void *), std::size_t(alignment)), size ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}

} // namespace

void *operator new(std::size_t size)
{
    return Allocate(size);
}
void *operator new[](std::size_t size)
{
    return Allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    Note();
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    Note();
    return std::malloc(size ? size : 1);
}
void *operator new(std::size_t size, std::align_val_t alignment)
{
    return AllocateAligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return AllocateAligned(size, alignment);
}
// Every operator new above takes its memory from malloc or posix_memalign, so each delete form
// returns it with free whatever size or alignment it is given.
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

#if SCOPE_COUNTS_MALLOC
extern "C" {
// These glibc entry points let the replacements below reach the real allocator without calling
// themselves again.
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t size) noexcept
{
    Note();
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) noexcept
{
    Note();
    return __libc_calloc(count, size);
}
// A realloc counts once, whether it grows, shrinks or moves the block.
void *realloc(void *p, std::size_t size) noexcept
{
    Note();
    return __libc_realloc(p, size);
}
// Releasing memory is not counted: only acquisitions are.
void free(void *p) noexcept
{
    __libc_free(p);
}
void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    Note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    Note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **result, std::size_t alignment, std::size_t size) noexcept
{
    Note();
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *result = p;
    return 0;
}
}
#endif

namespace {

// The counter is reset before the work and read after it; allocations made outside a CountDuring
// call are never counted.
long CountDuring(const std::function<void()> &work)
{
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations;
}

// Keeps the optimiser from removing an allocation that the test makes on purpose.
void *volatile sink = nullptr;

TEST(ScopeAllocation, TheCounterSeesAllocations)
{
    // At least one rather than exactly one, since new followed by the replaced malloc can add two.
    EXPECT_GE(CountDuring([] { sink = new int(1); }), 1);
    delete static_cast<int *>(sink);
#if SCOPE_COUNTS_MALLOC
    EXPECT_GE(CountDuring([] { sink = std::malloc(16); }), 1);
    std::free(sink);

    // The fault this guards against: drawing into a buffer that someone shares makes Qt copy it.
    TvelSimScope scope;
    scope.SetGridsize(16);
    // The copy shares the buffer's data, so the next step must detach it before drawing, and that
    // copy has to show up in the count.
    const QImage shared = scope.Buffer();
    EXPECT_GE(CountDuring([&] { scope.ScopeStep(); }), 1);
#endif
}

TEST(ScopeAllocation, AStepAllocatesNothing)
{
    for (bool withParent : {false, true}) {
        // A hidden parent: presenting is then a no-op, as it is without one.
        std::unique_ptr<QWidget> parent(withParent ? new QWidget : nullptr);
        TvelSimScope scope(parent.get());
        scope.SetBounds(0, 0, 465, 217);
        scope.SetGridsize(16);
        scope.SetBaseline(50);
        int updates = 0;
        scope.OnUpdate = [&updates](TvelSimScope *sender) {
            ++updates;
            // The values run from -10 to 119 and from -9 to 100, so the steps also draw values
            // outside the 0 to 100 range.
            sender->SetPosition(updates * 7 % 130 - 10);
            sender->SetPosition2(100 - updates * 3 % 110);
        };
        // A first step outside the count, so an allocation made only by a first step does not fail
        // the test.
        scope.ScopeStep();

        EXPECT_EQ(CountDuring([&] {
                      for (int i = 0; i < 1000; ++i)
                          scope.ScopeStep();
                  }),
                  0)
            << (withParent ? "with a hidden parent" : "without a parent");
        // One step before the count plus the 1000 counted ones: OnUpdate ran on every step.
        EXPECT_EQ(updates, 1001);
    }
}

} // namespace

// corvane/impl/capture.ipp: the bodies of the capture blocks: mappings from the system, advice
// for huge pages, and the growth of a stream's result. Included by detail/capture.hpp in
// header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_CAPTURE_IPP
#define CORVANE_IMPL_CAPTURE_IPP

#include <corvane/detail/capture.hpp>

#include <algorithm> // std::min
#include <cerrno>    // errno, EINTR
#include <cstdint>   // uintptr_t
#include <cstring>   // memcpy
#include <new>       // std::bad_alloc

#include <fcntl.h>    // fcntl, F_GETPIPE_SZ, F_SETPIPE_SZ
#include <sys/mman.h> // mmap, munmap, madvise, mincore
#include <unistd.h>   // read, sysconf

CORVANE_NAMESPACE_BEGIN

namespace detail {

// Faults the whole pages of an area in with one call (Linux 5.14), far cheaper than a fault per
// page where huge pages are off. Used only on memory that is about to be written (but for the
// unfilled rest of a last block); an older kernel refuses and the pages come one fault at a time.
CORVANE_INLINE void prefault(char* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t misalign = reinterpret_cast<uintptr_t>(data) % page;
    const size_t lead = misalign == 0 ? 0 : page - misalign;
    if (size > lead + page)
        (void)::madvise(data + lead, (size - lead) / page * page, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

// The same for an area of a vector, which below capture_own_mapping may reuse pages of the heap
// that are in memory already: there a populate call finds nothing to do and only costs. Its last
// page tells.
CORVANE_INLINE void prefault_vector(char* data, size_t size, size_t capacity) {
    if (size == 0)
        return;
    if (capacity < capture_own_mapping) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        char* end = data + size - 1;
        char* last = end - reinterpret_cast<uintptr_t>(end) % page; // the start of its page
        unsigned char in_memory = 0;
        if (::mincore(last, page, &in_memory) == 0 && (in_memory & 1) != 0)
            return;
    }
    prefault(data, size);
}

// A block of `size` bytes from the system, null when there is no memory. A multiple of 2 MiB is
// aligned to and advised for huge pages. The block is faulted in whole: at most the rest of the
// last block (under 4 MiB) is touched without being filled.
CORVANE_INLINE char* map_capture_block(size_t size) {
#ifdef MADV_HUGEPAGE
    if (size % capture_huge_page == 0) {
        const size_t span = size + capture_huge_page;
        void* mem =
            ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return nullptr;
        char* start = static_cast<char*>(mem);
        const size_t misalign = reinterpret_cast<uintptr_t>(start) % capture_huge_page;
        const size_t lead = misalign == 0 ? 0 : capture_huge_page - misalign;
        if (lead > 0)
            (void)::munmap(start, lead);
        (void)::munmap(start + lead + size, span - lead - size);
        (void)::madvise(start + lead, size, MADV_HUGEPAGE);
        prefault(start + lead, size);
        return start + lead;
    }
#endif
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    prefault(static_cast<char*>(mem), size);
    return static_cast<char*>(mem);
}

// The assembled result gets the same advice, but only when it has a mapping of its own, so that
// no advice outlives the buffer in a heap the caller shares.
CORVANE_INLINE void advise_huge(char* data, size_t size) {
#ifdef MADV_HUGEPAGE
    if (size < capture_own_mapping)
        return;
    const size_t misalign = reinterpret_cast<uintptr_t>(data) % capture_huge_page;
    const size_t lead = misalign == 0 ? 0 : capture_huge_page - misalign;
    const size_t span = (size - lead) / capture_huge_page * capture_huge_page;
    (void)::madvise(data + lead, span, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// A stream still going after its first block gets a pipe of 1 MiB, so that the writer fills
// more per wake-up. Only ever grown; a refusal (the user's pipe quota, an older kernel) leaves
// the pipe as it was.
CORVANE_INLINE void widen_pipe(int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    const int wide = 1 << 20;
    int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now != -1 && now < wide)
        (void)::fcntl(fd, F_SETPIPE_SZ, wide);
#else
    (void)fd;
#endif
}

CORVANE_INLINE Capture& Capture::operator=(Capture&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

CORVANE_INLINE void Capture::start(size_t initial_size, size_t expected_size) {
    release();
    b = Buffer();
    initial = initial_size < 2 ? 2 : initial_size;
    expected = expected_size;
    b.add_cap(initial);
    head = total = 0;
    next_size = size_t{64} * 1024;
}

CORVANE_INLINE ssize_t Capture::read_once(int fd) {
    for (;;) {
        char* at;
        size_t room;
        if (blocks.empty() && (head < b.buf.size() || grow_head())) {
            at = b.buf.data() + head;
            room = b.buf.size() - head;
        } else {
            if (blocks.empty() || blocks.back().used == blocks.back().size)
                add_block(fd);
            Block& blk = blocks.back();
            at = blk.data + blk.used;
            room = blk.size - blk.used;
        }
        ssize_t r = ::read(fd, at, room);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EIO)
            return 0; // a terminal's end: its child side has closed (a pipe never fails so)
        if (r > 0) {
            if (blocks.empty())
                head += static_cast<size_t>(r);
            else
                blocks.back().used += static_cast<size_t>(r);
            total += static_cast<size_t>(r);
        }
        return r;
    }
}

CORVANE_INLINE void Capture::append(const char* data, size_t n) {
    while (n > 0) {
        char* at;
        size_t room;
        if (blocks.empty() && (head < b.buf.size() || grow_head())) {
            at = b.buf.data() + head;
            room = b.buf.size() - head;
        } else {
            if (blocks.empty() || blocks.back().used == blocks.back().size)
                add_block(-1);
            Block& blk = blocks.back();
            at = blk.data + blk.used;
            room = blk.size - blk.used;
        }
        const size_t k = std::min(room, n);
        std::memcpy(at, data, k);
        if (blocks.empty())
            head += k;
        else
            blocks.back().used += k;
        total += k;
        data += k;
        n -= k;
    }
}

CORVANE_INLINE std::string Capture::text() const {
    std::string s;
    s.reserve(total);
    s.append(b.buf.data(), head);
    for (const Block& blk : blocks)
        s.append(blk.data, blk.used);
    return s;
}

CORVANE_INLINE Buffer Capture::finish() {
    const size_t final_size = grown_size(initial, total);
    const size_t capacity = b.buf.capacity();
    if (blocks.empty() && final_size <= capacity && final_size >= capacity / 2) {
        // The vector holds the result; what it holds past the data is zero already.
        if (final_size > b.buf.size())
            prefault_vector(b.buf.data() + b.buf.size(), final_size - b.buf.size(), capacity);
        b.buf.resize(final_size);
        b.length = total;
        return std::move(b);
    }
    // A vector of the result's size: the stream went on past what the first one holds, or
    // ended far shorter than expected (its reservation is given back).
    std::vector<char> out;
    out.reserve(final_size);
    advise_huge(out.data(), final_size);
    append_releasing(out, b.buf.data(), head, capacity >= capture_own_mapping);
    b = Buffer();
    // Each part of the result is faulted in just before its block is copied and unmapped,
    // so that the memory held twice stays near one block.
    for (Block& blk : blocks) {
        prefault_vector(out.data() + out.size(), blk.used, final_size);
        out.insert(out.end(), blk.data, blk.data + blk.used);
        (void)::munmap(blk.data, blk.size);
        blk.data = nullptr;
    }
    blocks.clear();
    prefault_vector(out.data() + out.size(), final_size - out.size(), final_size);
    out.resize(final_size);
    Buffer res;
    res.buf.swap(out);
    res.length = total;
    return res;
}

CORVANE_INLINE size_t Capture::grown_size(size_t initial, size_t length) {
    size_t size = initial;
    while (size <= length)
        size = static_cast<size_t>(static_cast<double>(size) * 1.5);
    return size;
}

CORVANE_INLINE bool Capture::grow_head() {
    if (expected > b.buf.size()) {
        const size_t want = grown_size(initial, expected);
        expected = 0;
        try {
            b.buf.reserve(want);
            advise_huge(b.buf.data(), want);
        } catch (const std::bad_alloc&) {
            // blocks take the stream instead
        }
    }
    const size_t size = b.buf.size();
    const size_t cap = b.buf.capacity();
    if (size >= cap)
        return false;
    const size_t piece = size_t{256} << 10;
    const size_t grown = cap - size > piece ? size + piece : cap;
    prefault_vector(b.buf.data() + size, grown - size, cap);
    b.buf.resize(grown);
    return true;
}

CORVANE_INLINE void Capture::append_releasing(std::vector<char>& to, char* from, size_t n,
                                              bool release) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t piece = size_t{4} << 20;
    const size_t lead = (page - reinterpret_cast<uintptr_t>(from) % page) % page;
    char* released = from + lead; // the first whole page not yet given back
    for (size_t off = 0; off < n; off += piece) {
        const size_t len = std::min(piece, n - off);
        prefault_vector(to.data() + to.size(), len, to.capacity());
        to.insert(to.end(), from + off, from + off + len);
        char* end = from + off + len;
        char* copied = end - reinterpret_cast<uintptr_t>(end) % page;
        if (release && copied > released) {
            (void)::madvise(released, static_cast<size_t>(copied - released), MADV_DONTNEED);
            released = copied;
        }
    }
}

CORVANE_INLINE void Capture::add_block(int fd) {
    if (blocks.size() == 1 && fd != -1)
        widen_pipe(fd);
    blocks.reserve(blocks.size() + 1); // may throw before the mapping has an owner
    char* mem = map_capture_block(next_size);
    if (mem == nullptr)
        throw std::bad_alloc();
    blocks.push_back(Block{mem, next_size, 0});
    const size_t max_block = size_t{4} << 20; // bounds the memory held twice at assembly
    if (next_size < max_block)
        next_size *= 2;
}

CORVANE_INLINE void Capture::release() noexcept {
    for (Block& blk : blocks)
        if (blk.data != nullptr)
            (void)::munmap(blk.data, blk.size);
    blocks.clear();
}

CORVANE_INLINE void Capture::take(Capture& other) noexcept {
    b = std::move(other.b);
    blocks = std::move(other.blocks);
    other.blocks.clear();
    initial = other.initial;
    expected = other.expected;
    head = other.head;
    total = other.total;
    next_size = other.next_size;
}

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_CAPTURE_IPP

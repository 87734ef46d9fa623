/*
 * Secret bytes come from an exchangeable allocator, start zeroed and are overwritten before
 * release, whether a Secret is destroyed or assigned over. Each object remembers the free function
 * that belongs to its allocation, so another allocator can be installed while older secrets are
 * alive. QString copies are wiped separately, and the process is marked not dumpable.
 */
#include "db/Secret.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <openssl/crypto.h>
#include <sys/prctl.h>

namespace jetdb::secret {

namespace {

const Allocator kHeap{&std::malloc, &std::free};
std::atomic<const Allocator*> g_allocator{&kHeap};

}  // namespace

void UseAllocator(const Allocator& allocator) { g_allocator = &allocator; }

Secret::Secret(size_t size)
{
    if (size == 0) return;
    const Allocator& allocator = *g_allocator.load();
    m_data = static_cast<unsigned char*>(allocator.allocate(size));
    if (!m_data) throw std::bad_alloc();
    std::memset(m_data, 0, size);
    m_size = size;
    m_free = allocator.free;
}

Secret::Secret(const char* data, size_t size) : Secret(size)
{
    if (size) std::memcpy(m_data, data, size);
}

Secret::Secret(Secret&& o) noexcept : m_data(o.m_data), m_size(o.m_size), m_free(o.m_free)
{
    o.m_data = nullptr;
    o.m_size = 0;
}

Secret& Secret::operator=(Secret&& o) noexcept
{
    // Moving onto itself must do nothing: Wipe would free the very block about to be taken.
    if (this != &o) {
        Wipe();
        m_data = o.m_data;
        m_size = o.m_size;
        m_free = o.m_free;
        o.m_data = nullptr;
        o.m_size = 0;
    }
    return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe()
{
    if (m_data) {
        OPENSSL_cleanse(m_data, m_size);
        m_free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
}

void Wipe(QString& text)
{
    // A shared buffer is left alone, because data() would detach and only the fresh copy would be
    // overwritten.
    if (text.isDetached() && !text.isEmpty())
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

void KeepSecretsOutOfDumps()
{
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); });
}

}  // namespace jetdb::secret

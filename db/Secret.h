#pragma once
// The process's secrets: bytes that are wiped before their memory goes back,
// texts wiped once they have served, and a process no other can read or dump.
// The window, the components and every engine hold passwords and keys only
// through these.

#include <QString>
#include <cstddef>

namespace jetdb::secret {

// Where secrets' bytes come from: the C heap until an engine installs its
// own allocator, whose memory it watches and wipes (each secret goes back
// to the allocator it came from).
struct Allocator {
    void* (*allocate)(size_t size);
    void (*free)(void* block);
};
void UseAllocator(const Allocator& allocator);  // lives as long as the process

// Bytes that hold a secret, wiped before they are freed. Move-only; an empty
// one holds nothing.
class Secret {
public:
    Secret() = default;
    explicit Secret(size_t size);
    Secret(const char* data, size_t size);
    Secret(Secret&& o) noexcept;
    Secret& operator=(Secret&& o) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    void Wipe();
    unsigned char* m_data = nullptr;
    size_t m_size = 0;
    void (*m_free)(void*) = nullptr;
};

// Overwrites the text's characters where it holds them alone, then empties
// it. For a password's copies once they have served.
void Wipe(QString& text);

// Makes the process not dumpable, as agents that hold keys are: no core
// file, and no other process of the user reads its memory. Once is enough;
// every call after the first does nothing.
void KeepSecretsOutOfDumps();

}  // namespace jetdb::secret

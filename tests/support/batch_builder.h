// Builds change records in the notification buffer's layout, including
// damaged ones.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "win32.h"

const DWORD RECORD_HEADER = offsetof(FILE_NOTIFY_INFORMATION, FileName);
const DWORD KEEP = 0xFFFFFFFFu - 1; // "leave the field as built"

class Batch {
public:
    // Windows pads every record to 4 bytes; Wine packs them to 2.
    explicit Batch(size_t alignment = 4) : alignment_(alignment) {}

    // Appends a record padded to the alignment and links the previous one to it.
    // `next` and `nameBytes` override the built fields.
    Batch& Add(DWORD action, const std::u16string& name, DWORD next = KEEP, DWORD nameBytes = KEEP)
    {
        if (!starts_.empty())
            Put(starts_.back(), (DWORD)(bytes_.size() - starts_.back()), nextOverride_);
        starts_.push_back(bytes_.size());
        nextOverride_ = next;
        bytes_.resize(bytes_.size() + RECORD_HEADER);
        Put(starts_.back() + 4, action, KEEP);
        Put(starts_.back() + 8, (DWORD)(name.size() * 2), nameBytes);
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(name.data());
        bytes_.insert(bytes_.end(), raw, raw + name.size() * 2);
        bytes_.resize((bytes_.size() + alignment_ - 1) / alignment_ * alignment_, 0);
        Put(starts_.back(), 0, nextOverride_);
        return *this;
    }
    const std::vector<unsigned char>& Bytes() const { return bytes_; }

private:
    void Put(size_t at, DWORD value, DWORD override)
    {
        if (override != KEEP)
            value = override;
        memcpy(bytes_.data() + at, &value, 4);
    }
    size_t alignment_;
    std::vector<unsigned char> bytes_;
    std::vector<size_t> starts_;
    DWORD nextOverride_ = KEEP;
};

// The registry of handles, and CloseHandle.
#include "objects.h"

#include <mutex>
#include <unordered_map>

namespace {

std::mutex registryMutex;
// Keyed by each object's own address; the map's reference keeps an object alive at least until
// CloseHandle takes it out.
std::unordered_map<HANDLE, std::shared_ptr<LayerObject>> registry;

} // namespace

HANDLE RegisterObject(std::shared_ptr<LayerObject> object)
{
    HANDLE handle = object.get();
    std::lock_guard<std::mutex> hold(registryMutex);
    registry.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<LayerObject> FindAnyObject(HANDLE handle)
{
    {
        std::lock_guard<std::mutex> hold(registryMutex);
        auto found = registry.find(handle);
        if (found != registry.end())
            return found->second;
    }
    // Set after the lock is released, and only for the caller's thread.
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<LayerObject> object;
    {
        std::lock_guard<std::mutex> hold(registryMutex);
        auto found = registry.find(handle);
        if (found == registry.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The entry is taken out under the lock, so a second CloseHandle on the same handle fails
        // with ERROR_INVALID_HANDLE. Close runs after the lock is released, and `object` keeps it
        // alive through Close.
        object = std::move(found->second);
        registry.erase(found);
    }
    object->Close();
    return TRUE;
}

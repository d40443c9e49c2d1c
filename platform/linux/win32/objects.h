// What a HANDLE stands for: an object of the layer, kept in a registry
// from its creation to CloseHandle. The registry knows only this base;
// each kind of object closes itself.
#pragma once

#include <memory>

#include "win32_layer.h"

struct LayerObject {
    virtual ~LayerObject() = default;
    // Called once by CloseHandle, after the handle left the registry; a
    // call already inside the object may still hold it.
    virtual void Close() {}
};

// Registers a new object and returns its handle.
HANDLE RegisterObject(std::shared_ptr<LayerObject> object);
// The object behind a handle; null with ERROR_INVALID_HANDLE set when the
// handle is not one of ours.
std::shared_ptr<LayerObject> FindAnyObject(HANDLE handle);

// The object behind a handle if it is of that kind; otherwise null with
// ERROR_INVALID_HANDLE set.
template <typename Kind> std::shared_ptr<Kind> FindObject(HANDLE handle)
{
    std::shared_ptr<Kind> object = std::dynamic_pointer_cast<Kind>(FindAnyObject(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

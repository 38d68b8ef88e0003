// Whether the system can run the Vulkan renderer.
#pragma once

namespace krvn::platform {

// With WINDIR (else SystemRoot) set: "vulkan-1.dll" in its "SysWOW64" folder when that exists,
// else in "System32" (how tests describe a Windows system). Otherwise: libvulkan.so.1 loads.
bool vulkan_available();

}  // namespace krvn::platform

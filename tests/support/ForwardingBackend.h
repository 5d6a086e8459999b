// An audio back-end that hands every call on to another one, so a test can
// script only the calls it cares about (a device that refuses a rate or a
// buffer size, a list of other devices) and keep the rest real.
#pragma once

#include "engine/AudioDevice.h"

#include <memory>
#include <utility>

class ForwardingBackend : public AudioBackend {
public:
    explicit ForwardingBackend(std::unique_ptr<AudioBackend> inner) : inner_(std::move(inner)) {}
    int32_t Api() const override { return inner_->Api(); }
    std::vector<AudioBackendDevice> ListDevices() override { return inner_->ListDevices(); }
    bool DeviceInfo(uint32_t id, AudioBackendDevice& out) override { return inner_->DeviceInfo(id, out); }
    uint32_t DefaultOutputDevice() override { return inner_->DefaultOutputDevice(); }
    bool OpenStream(uint32_t deviceId, int32_t channels, int32_t rate, uint32_t& bufferFrames,
                    AudioStreamCallback callback, void* userData, const std::vector<int32_t>& roles) override {
        return inner_->OpenStream(deviceId, channels, rate, bufferFrames, callback, userData, roles);
    }
    bool StartStream() override { return inner_->StartStream(); }
    void StopStream() override { inner_->StopStream(); }
    void CloseStream() override { inner_->CloseStream(); }
    bool IsStreamOpen() override { return inner_->IsStreamOpen(); }
    bool IsStreamRunning() override { return inner_->IsStreamRunning(); }
    int32_t StreamLatency() override { return inner_->StreamLatency(); }
    int32_t HardwareRate() override { return inner_->HardwareRate(); }

protected:
    std::unique_ptr<AudioBackend> inner_;
};

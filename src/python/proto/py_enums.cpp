/*
 * Hands each protocol enumeration class to the module's registration table. Every accessor returns
 * the borrowed type object of its EnumClass, which builds it on the first request and keeps it for
 * the life of the process.
 */
#include "python/proto/py_enums.hpp"

#include "python/registry.hpp"

namespace vx_dodo_sdk::python {

PyTypeObject* type_msg_type() { return proto::MsgTypeClass::type(); }
PyTypeObject* type_eeg_sample_rate() { return proto::EegSampleRateClass::type(); }
PyTypeObject* type_eeg_signal_gain() { return proto::EegSignalGainClass::type(); }
PyTypeObject* type_eeg_signal_source() { return proto::EegSignalSourceClass::type(); }
PyTypeObject* type_imu_sample_rate() { return proto::ImuSampleRateClass::type(); }
PyTypeObject* type_wifi_security() { return proto::WiFiSecurityClass::type(); }
PyTypeObject* type_lead_off_chip() { return proto::LeadOffChipClass::type(); }
PyTypeObject* type_lead_off_freq() { return proto::LeadOffFreqClass::type(); }
PyTypeObject* type_lead_off_current() { return proto::LeadOffCurrentClass::type(); }

}  // namespace vx_dodo_sdk::python

// The two readers of the EEG broadcast: the user-callback worker (each batch to the Python EEG
// callback as a dict) and the LSL worker (each batch into an LSL outlet). The batching path
// switches them on every batch cut, so a worker runs exactly while its consumer exists.
#pragma once

namespace vx_dodo_sdk::eeg_cap {

// Start (subscribing before returning, so the batch about to be sent is received) or stop the
// worker. Called from the parsing thread, never blocks on a consumer.
void switch_eeg_callback_worker(bool enabled);
void switch_eeg_lsl_worker(bool enabled);

// Whether the LSL outlet slot holds an outlet (nothing in the SDK fills it).
bool lsl_outlet_present();

// Test support: whether each worker's handle is held.
bool eeg_callback_worker_running();
bool eeg_lsl_worker_running();

}  // namespace vx_dodo_sdk::eeg_cap

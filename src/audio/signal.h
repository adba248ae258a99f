#pragma once
// The capture signal path without devices: packet conversion onto the recording's timeline,
// resampling, 20 ms framing with gap records, and the echo gate with its queues. A capture loop
// drives SourceSignalPath per packet; the echo-gate thread drives EchoQueues and EchoGateStage.

#include "audio/block_queue.h"
#include "audio/echo_gate.h"
#include "audio/echo_gate_queues.h"
#include "audio/echo_gate_stage.h"
#include "audio/framer.h"
#include "audio/pcm_convert.h"
#include "audio/resampler.h"
#include "audio/signal_source_path.h"
#include "audio/signal_types.h"
#include "audio/timeline.h"

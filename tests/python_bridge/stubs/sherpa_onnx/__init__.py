"""Stub of sherpa_onnx: the "embedding" of a stretch points one way for loud audio and another
for quiet audio: [m, 1 - 2m, seconds / 1000] with m the mean absolute sample."""


class SpeakerEmbeddingExtractorConfig:
    def __init__(self, model, num_threads=1, provider="cpu", debug=False):
        self.model = model

    def validate(self):
        return self.model.endswith(".onnx")


class _Stream:
    def __init__(self):
        self.samples = []
        self.rate = None

    def accept_waveform(self, sample_rate, waveform):
        self.rate = sample_rate
        self.samples.extend(waveform)

    def input_finished(self):
        pass


class SpeakerEmbeddingExtractor:
    def __init__(self, config):
        self.config = config

    def create_stream(self):
        return _Stream()

    def is_ready(self, stream):
        return bool(stream.samples)

    def compute(self, stream):
        mean = sum(abs(sample) for sample in stream.samples) / len(stream.samples)
        return [round(mean, 4), round(1 - 2 * mean, 4), len(stream.samples) / stream.rate / 1000]

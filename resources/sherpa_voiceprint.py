"""The speaker-embedding bridge: one CAM++ voice embedding for each stretch of an audio file.

Arguments: the audio file, --model with the ONNX model file, --segments-json-file with a JSON
array of {"id", "startMs", "endMs"}. Prints one JSON line {"embeddings": [{"id", "embedding"}]}.
"""

import argparse
import array
import json
import os
import subprocess
import sys

import quarn_bridge

SAMPLE_RATE = 16000
# A stretch shorter than this gives no meaningful voice; it gets no embedding.
MIN_SAMPLES = SAMPLE_RATE // 10


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="sherpa_voiceprint")
    parser.add_argument("audio")
    parser.add_argument("--model", required=True)
    parser.add_argument("--segments-json-file", required=True)
    return parser.parse_args(argv)


def read_segments(path):
    with open(path, encoding="utf-8") as source:
        segments = json.load(source)
    return [segment for segment in segments if isinstance(segment, dict)] if isinstance(segments, list) else []


def sample_range(segment, total, rate=SAMPLE_RATE):
    """The samples [first, last) of a segment, clipped to the audio; None when unusable."""
    start, end = segment.get("startMs"), segment.get("endMs")
    if not all(isinstance(value, int) and not isinstance(value, bool) for value in (start, end)):
        return None
    first = max(0, start * rate // 1000)
    last = min(total, end * rate // 1000)
    return (first, last) if last - first >= MIN_SAMPLES else None


def embedding_entries(segments, samples, embed):
    """{"id", "embedding"} for each segment with a text id and enough audio, in segment order."""
    entries = []
    for segment in segments:
        if not isinstance(segment.get("id"), str):
            continue
        bounds = sample_range(segment, len(samples))
        if bounds is None:
            continue
        vector = [float(value) for value in embed(samples[bounds[0]:bounds[1]])]
        if vector:
            entries.append({"id": segment["id"], "embedding": vector})
    return entries


def decode_audio(path):
    """The audio as 16 kHz mono float samples, decoded by the ffmpeg that imageio-ffmpeg carries."""
    import imageio_ffmpeg

    command = [imageio_ffmpeg.get_ffmpeg_exe(), "-nostdin", "-v", "error", "-i", "file:" + os.path.abspath(path),
               "-f", "f32le", "-ac", "1", "-ar", str(SAMPLE_RATE), "-"]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if run.returncode != 0:
        quarn_bridge.fail("cannot decode the audio: " + run.stderr.decode("utf-8", "replace").strip())
    samples = array.array("f")
    samples.frombytes(run.stdout[: len(run.stdout) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def make_embedder(model_file):
    import sherpa_onnx

    config = sherpa_onnx.SpeakerEmbeddingExtractorConfig(model=model_file, num_threads=2, provider="cpu")
    if not config.validate():
        quarn_bridge.fail(f"invalid speaker model: {model_file}")
    extractor = sherpa_onnx.SpeakerEmbeddingExtractor(config)

    def embed(samples):
        stream = extractor.create_stream()
        stream.accept_waveform(sample_rate=SAMPLE_RATE, waveform=list(samples))
        stream.input_finished()
        return extractor.compute(stream) if extractor.is_ready(stream) else []

    return embed


def main(argv):
    args = parse_arguments(argv)
    if not os.path.isfile(args.model):
        quarn_bridge.fail(f"speaker model not found: {args.model}")
    segments = read_segments(args.segments_json_file)
    embed = make_embedder(args.model)
    entries = embedding_entries(segments, decode_audio(args.audio), embed)
    quarn_bridge.print_json_line({"embeddings": entries})


if __name__ == "__main__":
    main(sys.argv[1:])

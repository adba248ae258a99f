"""The FunASR engine's bridge: downloads the Paraformer pipeline's models into the model folder,
and transcribes one audio file with speakers, printing one JSON line with `text` and
`sentence_info` (each sentence with `text`, `start`, `end` in milliseconds and `spk`)."""

import argparse
import os
import sys

import quarn_bridge

# The pipeline: recognition with hotwords, voice activity, punctuation, speaker clustering.
MODELS = {
    "model": "iic/speech_seaco_paraformer_large_asr_nat-zh-cn-16k-common-vocab8404-pytorch",
    "vad_model": "iic/speech_fsmn_vad_zh-cn-16k-common-pytorch",
    "punc_model": "iic/punc_ct-transformer_cn-en-common-vocab471067-large",
    "spk_model": "iic/speech_campplus_sv_zh-cn_16k-common",
}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="funasr_transcribe")
    parser.add_argument("audio", nargs="?")
    quarn_bridge.add_download_arguments(parser, with_model=False)
    parser.add_argument("--expected-speakers", type=int)
    parser.add_argument("--hotword", default="")
    parser.add_argument("--prompt", default="")
    args = parser.parse_args(argv)
    if not args.download_models and not args.audio:
        parser.error("the audio file is required")
    return args


def generate_options(args):
    """The keyword arguments of one recognition run."""
    options = {"input": args.audio, "batch_size_s": 300}
    if args.hotword:
        options["hotword"] = args.hotword
    if args.expected_speakers and args.expected_speakers > 0:
        options["preset_spk_num"] = args.expected_speakers
    return options


def plain_number(value):
    """Numbers from the pipeline (numpy scalars among them) as JSON numbers; anything else None."""
    if isinstance(value, bool) or value is None:
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return int(number) if number.is_integer() else number


def build_output(result):
    """The answer line from the pipeline's result (a list with one entry per input, or the entry)."""
    if isinstance(result, list):
        result = result[0] if result else {}
    if not isinstance(result, dict):
        result = {}
    sentences = []
    for item in result.get("sentence_info") or []:
        if not isinstance(item, dict):
            continue
        sentence = {"text": str(item.get("text") or item.get("sentence") or "")}
        for key in ("start", "end"):
            sentence[key] = plain_number(item.get(key))
        speaker = item.get("spk")
        if speaker is not None:
            number = plain_number(speaker)
            sentence["spk"] = number if number is not None else str(speaker)
        sentences.append(sentence)
    return {"text": str(result.get("text") or ""), "sentence_info": sentences}


def download(model_dir):
    from modelscope import snapshot_download

    os.makedirs(model_dir, exist_ok=True)
    manifest = {role: snapshot_download(model_id, cache_dir=model_dir) for role, model_id in MODELS.items()}
    quarn_bridge.write_ready_marker(model_dir, manifest)


def transcribe(args):
    manifest = quarn_bridge.read_ready_marker(args.model_dir)
    if manifest is None or any(role not in manifest for role in MODELS):
        quarn_bridge.fail(f"FunASR models are not installed in {args.model_dir}")
    from funasr import AutoModel

    model = AutoModel(disable_update=True, **{role: manifest[role] for role in MODELS})
    quarn_bridge.print_json_line(build_output(model.generate(**generate_options(args))))


def main(argv):
    args = parse_arguments(argv)
    if args.download_models:
        download(args.model_dir)
    else:
        transcribe(args)


if __name__ == "__main__":
    main(sys.argv[1:])

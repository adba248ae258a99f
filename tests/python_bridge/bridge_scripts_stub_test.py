"""The bridge scripts run under the real python3 with their packages replaced by the stubs beside
this file: arguments in, the answer line and the .ready marker out, failures on standard error."""

import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.environ.get("QUARN_RESOURCES_DIR", os.path.join(HERE, "..", "..", "resources"))
sys.path.insert(0, RESOURCES)

import funasr_transcribe  # noqa: E402
import quarn_bridge  # noqa: E402
import sherpa_voiceprint  # noqa: E402


def run_script(name, args, env=None):
    environment = dict(os.environ, PYTHONPATH=os.path.join(HERE, "stubs"))
    environment.update(env or {})
    return subprocess.run([sys.executable, os.path.join(RESOURCES, name), *args], capture_output=True, text=True,
                          env=environment, timeout=60, check=False)


def last_json_line(output):
    lines = [line.strip() for line in output.splitlines() if line.strip().startswith(("{", "["))]
    return json.loads(lines[-1])


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quarn-bridge-test-")
        self.log = os.path.join(self.folder, "log")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def logged(self):
        with open(self.log, encoding="utf-8") as log:
            return [json.loads(line) for line in log]


class FunasrScript(Folder):
    def test_download_fetches_every_model_and_marks_the_folder(self):
        model_dir = os.path.join(self.folder, "funasr")
        run = run_script("funasr_transcribe.py", ["--download-models", "--model-dir", model_dir])
        self.assertEqual(run.returncode, 0, run.stderr)
        manifest = quarn_bridge.read_ready_marker(model_dir)
        self.assertEqual(set(manifest), set(funasr_transcribe.MODELS))
        for role, model_id in funasr_transcribe.MODELS.items():
            self.assertTrue(os.path.isdir(manifest[role]))
            self.assertTrue(manifest[role].startswith(model_dir))

    def test_transcribe_passes_options_and_prints_the_answer_last(self):
        model_dir = os.path.join(self.folder, "funasr")
        run_script("funasr_transcribe.py", ["--download-models", "--model-dir", model_dir])
        result = [{"text": "你好世界", "sentence_info": [
            {"text": "你好", "start": 0, "end": 880.0, "spk": 0, "timestamp": [[0, 1]]},
            {"sentence": "世界", "start": 900, "end": 1500, "spk": "B"}]}]
        run = run_script("funasr_transcribe.py",
                         ["a.wav", "--model-dir", model_dir, "--expected-speakers", "2", "--hotword", "通义 千问",
                          "--prompt", "a meeting"],
                         {"STUB_LOG": self.log, "STUB_FUNASR_RESULT": json.dumps(result)})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(last_json_line(run.stdout), {"text": "你好世界", "sentence_info": [
            {"text": "你好", "start": 0, "end": 880, "spk": 0},
            {"text": "世界", "start": 900, "end": 1500, "spk": "B"}]})
        built, generated = self.logged()
        self.assertTrue(built["kwargs"]["model"].startswith(model_dir))
        self.assertEqual(generated["kwargs"],
                         {"input": "a.wav", "batch_size_s": 300, "hotword": "通义 千问", "preset_spk_num": 2})

    def test_without_downloaded_models_it_fails_on_standard_error(self):
        run = run_script("funasr_transcribe.py", ["a.wav", "--model-dir", self.folder], {"STUB_LOG": self.log})
        self.assertEqual(run.returncode, 1)
        self.assertIn("not installed", run.stderr)
        self.assertEqual(run.stdout, "")

    def test_build_output_reads_lists_and_odd_values(self):
        self.assertEqual(funasr_transcribe.build_output([]), {"text": "", "sentence_info": []})
        self.assertEqual(funasr_transcribe.build_output({"text": "x", "sentence_info": [None, {"text": "y",
                                                         "start": "soon", "spk": 1.0}]}),
                         {"text": "x", "sentence_info": [{"text": "y", "start": None, "end": None, "spk": 1}]})


def write_wave(path, seconds, amplitude):
    rate = 16000
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        frames = b"".join(struct.pack("<h", int(amplitude * 32767 * math.sin(i / 10.0))) for i in range(int(rate * seconds)))
        out.writeframes(frames)


class SherpaScript(Folder):
    def test_embeds_each_segment_with_a_text_id_and_enough_audio(self):
        audio = os.path.join(self.folder, "voice.wav")
        write_wave(audio, 2.0, 0.5)
        model = os.path.join(self.folder, "campplus.onnx")
        open(model, "w").close()
        segments = os.path.join(self.folder, "segments.json")
        with open(segments, "w", encoding="utf-8") as out:
            json.dump([{"endMs": 1500, "id": "seg-1", "startMs": 500}, {"endMs": 900, "id": None, "startMs": 0},
                       {"endMs": 1550, "id": "too-short", "startMs": 1500},
                       {"endMs": 9000, "id": "clipped", "startMs": 1000}], out)
        run = run_script("sherpa_voiceprint.py", [audio, "--model", model, "--segments-json-file", segments])
        self.assertEqual(run.returncode, 0, run.stderr)
        answer = last_json_line(run.stdout)
        ids = [entry["id"] for entry in answer["embeddings"]]
        self.assertEqual(ids, ["seg-1", "clipped"])
        seconds = [entry["embedding"][2] * 1000 for entry in answer["embeddings"]]
        self.assertAlmostEqual(seconds[0], 1.0, places=2)
        self.assertAlmostEqual(seconds[1], 1.0, places=2, msg="clipped to the audio")
        self.assertGreater(answer["embeddings"][0]["embedding"][0], 0.2)

    def test_a_missing_model_or_undecodable_audio_fails(self):
        segments = os.path.join(self.folder, "segments.json")
        with open(segments, "w", encoding="utf-8") as out:
            out.write("[]")
        run = run_script("sherpa_voiceprint.py", ["x.wav", "--model", "/nowhere.onnx", "--segments-json-file", segments])
        self.assertEqual(run.returncode, 1)
        self.assertIn("speaker model not found", run.stderr)
        model = os.path.join(self.folder, "campplus.onnx")
        open(model, "w").close()
        run = run_script("sherpa_voiceprint.py", [os.path.join(self.folder, "missing.wav"), "--model", model,
                                                  "--segments-json-file", segments])
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot decode the audio", run.stderr)

    def test_sample_range_needs_integer_times(self):
        self.assertIsNone(sherpa_voiceprint.sample_range({"startMs": 0.5, "endMs": 1000}, 16000))
        self.assertIsNone(sherpa_voiceprint.sample_range({"startMs": True, "endMs": 1000}, 16000))
        self.assertEqual(sherpa_voiceprint.sample_range({"startMs": -100, "endMs": 500}, 16000), (0, 8000))


class DownloadOnlyScripts(Folder):
    def test_each_downloads_its_repository_and_marks_the_folder(self):
        rows = [("mlx_transcribe.py", [], "mlx-community/whisper-large-v3-turbo"),
                ("whisperx_transcribe.py", ["--model", "Systran/faster-whisper-large-v3", "--region", "global"],
                 "Systran/faster-whisper-large-v3"),
                ("qwen3_transcribe.py", ["--model", "mlx-community/Qwen3-ASR-0.6B-4bit", "--region", "cn"],
                 "mlx-community/Qwen3-ASR-0.6B-4bit"),
                ("moss_transcribe.py", ["--model", "quarn-ai/moss-transcribe-diarize-mlx-8bit", "--region", "cn"],
                 "quarn-ai/moss-transcribe-diarize-mlx-8bit")]
        for script, extra, repository in rows:
            with self.subTest(script=script):
                model_dir = os.path.join(self.folder, script)
                run = run_script(script, ["--download-models", "--model-dir", model_dir, *extra],
                                 {"QUARN_HF_MIRROR_ENDPOINT": "https://mirror.example"})
                self.assertEqual(run.returncode, 0, run.stderr)
                manifest = quarn_bridge.read_ready_marker(model_dir)
                folder = quarn_bridge.repository_folder(model_dir, repository)
                self.assertEqual(manifest, {repository: folder})
                with open(os.path.join(folder, "endpoint"), encoding="utf-8") as note:
                    expected = "https://mirror.example" if "cn" in extra else "default"
                    self.assertEqual(note.read(), expected)

    def test_transcription_is_refused_on_this_platform(self):
        for script in ("mlx_transcribe.py", "whisperx_transcribe.py", "qwen3_transcribe.py", "moss_transcribe.py"):
            with self.subTest(script=script):
                run = run_script(script, ["a.wav", "--model-dir", self.folder])
                self.assertEqual(run.returncode, 1)
                self.assertIn("not available on this platform", run.stderr)


if __name__ == "__main__":
    unittest.main()

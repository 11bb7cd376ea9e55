#!/usr/bin/python3
"""Reference outputs of the SigLIP vision encoder, for the checker's archive.

Computes, in float32 with numpy, what a Hugging Face SigLIP vision model
computes for one image, written from the public definition of that model and
from nothing else in this project, so that it can disagree with the compiled
application:

  embeddings   patch convolution (stride = patch size) plus learned position
               embedding; no class token
  layers       pre-LN: h += out_proj(attention(layer_norm1(h)));
               h += fc2(gelu_tanh(fc1(layer_norm2(h))))
  attention    scaled dot product, softmax over the keys in float32,
               scale head_dim ** -0.5
  post norm    LayerNorm of the last layer's output
  head         attention pooling: the probe attends over the tokens through a
               multi-head attention with stacked in_proj (query, key, value
               rows), out_proj; then residual + fc2(gelu_tanh(fc1(layernorm)));
               the pooled output is that of the probe token

The archive written holds "pixel_values" [1, C, H, W] and, all as float32:
"encoder_layer_XX" [1, N, D] for every layer XX (two digits, the output of
that layer), "encoder_layer_00_norm2" [1, N, D] (layer_norm2 output of layer
0), "encoder_layer_00_mlp_gelu" [1, N, I] (GeLU output of layer 0),
"post_layernorm" [1, N, D] and "pooler_output" [1, D].

Safetensors files are read and written here by hand (an 8-byte little-endian
header length, a JSON header, the data), as only numpy is at hand.

Usage:
  siglip_reference.py --model FOLDER --output FILE
                      [--pixels ARCHIVE | --seed N] [--stats FILE]
--pixels reads "pixel_values" ([1, C, H, W] float32) from an archive; without
it the image is drawn uniformly from [-1, 1] with numpy's generator seeded by
--seed (default 0). --stats writes, as JSON, the statistics of the weights'
effect: attention entropy and largest activation per layer, and the cosine
similarity of the outputs when attention is replaced by a plain average, when
the scores are scaled by 1/head_dim, and when the head's query and key
projections are swapped.
"""

import argparse
import json
import math
import mmap
import os
import struct
import sys
import tempfile

try:
    import numpy as np
except ImportError:  # pragma: no cover - depends on the machine
    sys.exit("siglip_reference.py: numpy is required (Debian package python3-numpy, "
             "run with /usr/bin/python3)")


class ReferenceError(Exception):
    """A failure that names the file or tensor at fault."""


# ---------------------------------------------------------------- safetensors

class Archive:
    """A safetensors file mapped read-only; tensors are float32 views of it."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < 8:
                    raise ReferenceError(f"{path}: not a safetensors file (shorter than 8 bytes)")
                self._map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        except OSError as e:
            raise ReferenceError(f"{path}: {e.strerror}") from e
        (length,) = struct.unpack_from("<Q", self._map, 0)
        if length < 2 or 8 + length > size:
            raise ReferenceError(f"{path}: header length {length} does not fit the file")
        try:
            header = json.loads(self._map[8:8 + length].decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise ReferenceError(f"{path}: header is not JSON: {e}") from e
        if not isinstance(header, dict):
            raise ReferenceError(f"{path}: header is not a JSON object")
        header.pop("__metadata__", None)
        self._header = header
        self._data = 8 + length
        self._size = size

    def names(self):
        return sorted(self._header)

    def tensor(self, name):
        entry = self._header.get(name)
        if entry is None:
            raise ReferenceError(f"{self.path}: no tensor {name}")
        if entry.get("dtype") != "F32":
            raise ReferenceError(f"{self.path}: {name} has {entry.get('dtype')} data, expected F32")
        shape = [int(d) for d in entry["shape"]]
        begin, end = (int(o) for o in entry["data_offsets"])
        count = math.prod(shape)
        if end - begin != 4 * count or self._data + end > self._size or begin < 0:
            raise ReferenceError(f"{self.path}: {name} has inconsistent offsets")
        return np.frombuffer(self._map, dtype="<f4", count=count, offset=self._data + begin).reshape(shape)


def write_archive(path, tensors):
    """Writes float32 tensors (name -> array) as one safetensors file, names in
    ascending order. The file appears under its name only when complete."""
    header = {}
    offset = 0
    arrays = []
    for name in sorted(tensors):
        array = np.ascontiguousarray(tensors[name], dtype="<f4")
        header[name] = {"dtype": "F32", "shape": list(array.shape),
                        "data_offsets": [offset, offset + array.nbytes]}
        offset += array.nbytes
        arrays.append(array)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".partial", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(struct.pack("<Q", len(text)))
            f.write(text)
            for array in arrays:
                f.write(array.tobytes())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


# ---------------------------------------------------------------- the model

def layer_norm(x, weight, bias, eps):
    mean = x.mean(axis=-1, keepdims=True, dtype=np.float32)
    centred = x - mean
    variance = (centred * centred).mean(axis=-1, keepdims=True, dtype=np.float32)
    return (centred / np.sqrt(variance + np.float32(eps)) * weight + bias).astype(np.float32)


def gelu_tanh(x):
    c = np.float32(math.sqrt(2.0 / math.pi))
    return (np.float32(0.5) * x * (np.float32(1.0) + np.tanh(c * (x + np.float32(0.044715) * x * x * x)))).astype(
        np.float32)


def linear(x, weight, bias):
    """x @ weight.T + bias, weight stored [out_features, in_features]."""
    return (x @ weight.T + bias).astype(np.float32)


def softmax(scores):
    scores = scores.astype(np.float32)
    shifted = scores - scores.max(axis=-1, keepdims=True)
    e = np.exp(shifted)
    return e / e.sum(axis=-1, keepdims=True, dtype=np.float32)


class Faults:
    """Deliberate departures from the model, used only to measure how far the
    outputs move when attention is broken."""

    def __init__(self, uniform_attention=False, score_scale_power=0.5, swap_head_query_key=False):
        self.uniform_attention = uniform_attention
        self.score_scale_power = score_scale_power  # scores times head_dim ** -power
        self.swap_head_query_key = swap_head_query_key


def attention(q, k, v, heads, faults, probe=None):
    """Multi-head attention of queries q [Q, D] over keys k and values v
    [N, D]. Returns the output [Q, D] and the weights [heads, Q, N]."""
    hd = q.shape[-1] // heads
    qh = q.reshape(q.shape[0], heads, hd).transpose(1, 0, 2)
    kh = k.reshape(k.shape[0], heads, hd).transpose(1, 0, 2)
    vh = v.reshape(v.shape[0], heads, hd).transpose(1, 0, 2)
    scale = np.float32(hd ** -faults.score_scale_power)
    scores = (qh @ kh.transpose(0, 2, 1)) * scale
    weights = softmax(scores)
    if faults.uniform_attention:
        weights = np.full_like(weights, np.float32(1.0 / k.shape[0]))
    out = (weights @ vh).transpose(1, 0, 2).reshape(q.shape[0], heads * hd)
    return out.astype(np.float32), weights


VISION_DEFAULTS = {"hidden_act": "gelu_pytorch_tanh", "hidden_size": 768, "image_size": 224,
                   "intermediate_size": 3072, "layer_norm_eps": 1e-6, "num_attention_heads": 12, "num_channels": 3,
                   "num_hidden_layers": 12, "patch_size": 16}


class Siglip:
    def __init__(self, folder):
        config_path = os.path.join(folder, "config.json")
        try:
            with open(config_path, "r", encoding="utf-8") as f:
                config = json.load(f)
        except OSError as e:
            raise ReferenceError(f"{config_path}: {e.strerror}") from e
        except json.JSONDecodeError as e:
            raise ReferenceError(f"{config_path}: not JSON: {e}") from e
        vision = config.get("vision_config") if isinstance(config, dict) else None
        if not isinstance(vision, dict):
            raise ReferenceError(f"{config_path}: no vision_config object")
        # Keys a published config.json leaves out take the defaults of the
        # public SiglipVisionConfig.
        v = dict(VISION_DEFAULTS, **vision)
        # The MLPs compute the tanh approximation of GeLU; a model that names
        # another activation would get outputs of another model.
        if v["hidden_act"] != "gelu_pytorch_tanh":
            raise ReferenceError(f"{config_path}: hidden_act {v['hidden_act']!r} is not gelu_pytorch_tanh, the "
                                 "activation computed here")
        self.hidden = int(v["hidden_size"])
        self.image_size = int(v["image_size"])
        self.intermediate = int(v["intermediate_size"])
        self.eps = float(v["layer_norm_eps"])
        self.heads = int(v["num_attention_heads"])
        self.channels = int(v["num_channels"])
        self.layers = int(v["num_hidden_layers"])
        self.patch = int(v["patch_size"])
        if min(self.hidden, self.image_size, self.heads, self.layers, self.patch) <= 0 or self.hidden % self.heads:
            raise ReferenceError(f"{config_path}: dimensions must be positive and heads must divide hidden size")
        self.grid = self.image_size // self.patch
        self.weights = Archive(os.path.join(folder, "model.safetensors"))

    def w(self, name):
        return self.weights.tensor(name)

    def layer_w(self, layer, suffix):
        return self.w(f"vision_model.encoder.layers.{layer}.{suffix}")

    def embeddings(self, pixels):
        c, p, g = self.channels, self.patch, self.grid
        image = pixels[0, :, :g * p, :g * p]
        # Token t = py * grid + px; patch vector ordered (channel, row, column)
        # like the convolution weight [D, C, P, P].
        patches = image.reshape(c, g, p, g, p).transpose(1, 3, 0, 2, 4).reshape(g * g, c * p * p)
        weight = self.w("vision_model.embeddings.patch_embedding.weight").reshape(self.hidden, c * p * p)
        embedded = linear(patches, weight, self.w("vision_model.embeddings.patch_embedding.bias"))
        return (embedded + self.w("vision_model.embeddings.position_embedding.weight")).astype(np.float32)

    def layer(self, h, index, faults, observe):
        lw = lambda suffix: self.layer_w(index, suffix)  # noqa: E731
        x = layer_norm(h, lw("layer_norm1.weight"), lw("layer_norm1.bias"), self.eps)
        q = linear(x, lw("self_attn.q_proj.weight"), lw("self_attn.q_proj.bias"))
        k = linear(x, lw("self_attn.k_proj.weight"), lw("self_attn.k_proj.bias"))
        v = linear(x, lw("self_attn.v_proj.weight"), lw("self_attn.v_proj.bias"))
        a, weights = attention(q, k, v, self.heads, faults)
        observe("attention", index, weights)
        h = (h + linear(a, lw("self_attn.out_proj.weight"), lw("self_attn.out_proj.bias"))).astype(np.float32)
        x = layer_norm(h, lw("layer_norm2.weight"), lw("layer_norm2.bias"), self.eps)
        observe("norm2", index, x)
        g = gelu_tanh(linear(x, lw("mlp.fc1.weight"), lw("mlp.fc1.bias")))
        observe("mlp_gelu", index, g)
        return (h + linear(g, lw("mlp.fc2.weight"), lw("mlp.fc2.bias"))).astype(np.float32)

    def head(self, h, faults, observe):
        d = self.hidden
        in_w = self.w("vision_model.head.attention.in_proj_weight")
        in_b = self.w("vision_model.head.attention.in_proj_bias")
        wq, wk, wv = in_w[:d], in_w[d:2 * d], in_w[2 * d:]
        bq, bk, bv = in_b[:d], in_b[d:2 * d], in_b[2 * d:]
        if faults.swap_head_query_key:
            wq, wk, bq, bk = wk, wq, bk, bq
        probe = self.w("vision_model.head.probe").reshape(1, d)
        a, weights = attention(linear(probe, wq, bq), linear(h, wk, bk), linear(h, wv, bv), self.heads, faults)
        observe("head_attention", None, weights)
        residual = linear(a, self.w("vision_model.head.attention.out_proj.weight"),
                          self.w("vision_model.head.attention.out_proj.bias"))
        x = layer_norm(residual, self.w("vision_model.head.layernorm.weight"),
                       self.w("vision_model.head.layernorm.bias"), self.eps)
        m = linear(gelu_tanh(linear(x, self.w("vision_model.head.mlp.fc1.weight"),
                                    self.w("vision_model.head.mlp.fc1.bias"))),
                   self.w("vision_model.head.mlp.fc2.weight"), self.w("vision_model.head.mlp.fc2.bias"))
        return (residual + m)[0].astype(np.float32)

    def run(self, pixels, faults=None, observe=None):
        """The reference tensors of one image, by archive name."""
        faults = faults or Faults()
        observe = observe or (lambda what, layer, value: None)
        expected = (1, self.channels, self.image_size, self.image_size)
        if tuple(pixels.shape) != expected:
            raise ReferenceError(f"pixel_values has shape {list(pixels.shape)}, expected {list(expected)}")
        out = {"pixel_values": pixels}

        def capture(what, layer, value):
            if layer == 0 and what in ("norm2", "mlp_gelu"):
                out[f"encoder_layer_00_{what}"] = value[None]
            observe(what, layer, value)

        h = self.embeddings(pixels.astype(np.float32))
        for index in range(self.layers):
            h = self.layer(h, index, faults, capture)
            out[f"encoder_layer_{index:02}"] = h[None]
        post = layer_norm(h, self.w("vision_model.post_layernorm.weight"),
                          self.w("vision_model.post_layernorm.bias"), self.eps)
        out["post_layernorm"] = post[None]
        out["pooler_output"] = self.head(post, faults, observe)[None]
        return out


# ---------------------------------------------------------------- statistics

def cosine(a, b):
    a = a.astype(np.float64).ravel()
    b = b.astype(np.float64).ravel()
    return float(a @ b / math.sqrt((a @ a) * (b @ b)))


def entropy_ratio(weights):
    """Mean row entropy of attention weights [heads, Q, N] over log N."""
    n = weights.shape[-1]
    if n < 2:
        return 0.0
    p = weights.astype(np.float64)
    h = -(p * np.log(np.where(p > 0, p, 1.0))).sum(axis=-1)
    return float(h.mean() / math.log(n))


class AttentionObserver:
    """Collects the attention statistics of one run."""

    def __init__(self):
        self.layers = []
        self.head = {}

    def __call__(self, what, layer, value):
        if what == "attention":
            self.layers.append({"layer": layer, "attention_entropy_ratio": entropy_ratio(value),
                                "attention_mean_row_peak": float(value.max(axis=-1).mean())})
        elif what == "head_attention":
            self.head = {"attention_entropy_ratio": entropy_ratio(value),
                         "attention_mean_row_peak": float(value.max(axis=-1).mean())}


def statistics(model, pixels, reference, observed):
    layers = observed.layers
    for entry in layers:
        h = reference[f"encoder_layer_{entry['layer']:02}"]
        entry["max_abs_activation"] = float(np.abs(h).max())
        entry["rms_activation"] = float(np.sqrt((h.astype(np.float64) ** 2).mean()))
    last = f"encoder_layer_{model.layers - 1:02}"

    def compare(faults):
        broken = model.run(pixels, faults=faults)
        return {"last_layer_cosine": cosine(broken[last], reference[last]),
                "pooler_output_cosine": cosine(broken["pooler_output"], reference["pooler_output"])}

    return {
        "layers": layers,
        "head": observed.head,
        "pooler_output_max_abs": float(np.abs(reference["pooler_output"]).max()),
        "uniform_attention": compare(Faults(uniform_attention=True)),
        "scores_scaled_by_inverse_head_dim": compare(Faults(score_scale_power=1.0)),
        "head_query_key_swapped": compare(Faults(swap_head_query_key=True)),
    }


# ---------------------------------------------------------------- program

def main(argv):
    parser = argparse.ArgumentParser(description="Writes the SigLIP reference archive of one image.")
    parser.add_argument("--model", required=True, help="model folder (config.json, model.safetensors)")
    parser.add_argument("--output", required=True, help="reference archive to write")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--pixels", help="archive holding pixel_values [1, C, H, W] float32")
    source.add_argument("--seed", type=int, default=0, help="seed of the generated image (default 0)")
    parser.add_argument("--stats", help="write the weight statistics as JSON to this file")
    args = parser.parse_args(argv)
    try:
        model = Siglip(args.model)
        if args.pixels:
            pixels = np.array(Archive(args.pixels).tensor("pixel_values"))
        else:
            rng = np.random.default_rng(args.seed)
            shape = (1, model.channels, model.image_size, model.image_size)
            pixels = rng.uniform(-1.0, 1.0, shape).astype(np.float32)
        observed = AttentionObserver()
        reference = model.run(pixels, observe=observed)
        if args.stats:
            stats = statistics(model, pixels, reference, observed)
        write_archive(args.output, reference)
        if args.stats:
            with open(args.stats, "w", encoding="utf-8") as f:
                json.dump(stats, f, indent=1)
                f.write("\n")
    except ReferenceError as e:
        print(f"siglip_reference.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

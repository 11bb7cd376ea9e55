"""Tests of the reference generator on small hand-made models whose outputs
follow from the model's definition by hand: each fixture sets only the
weights that matter to one behaviour and leaves the others zero."""

import contextlib
import json
import math
import os
import tempfile
import unittest

import numpy as np

import siglip_reference as ref

CONFIG = {"hidden_size": 8, "image_size": 4, "intermediate_size": 4, "layer_norm_eps": 1e-6,
          "num_attention_heads": 2, "num_channels": 2, "num_hidden_layers": 1, "patch_size": 2}


def tensor_shapes(c):
    d, i, g = c["hidden_size"], c["intermediate_size"], c["image_size"] // c["patch_size"]
    shapes = {
        "vision_model.embeddings.patch_embedding.weight": (d, c["num_channels"], c["patch_size"], c["patch_size"]),
        "vision_model.embeddings.patch_embedding.bias": (d,),
        "vision_model.embeddings.position_embedding.weight": (g * g, d),
        "vision_model.post_layernorm.weight": (d,), "vision_model.post_layernorm.bias": (d,),
        "vision_model.head.probe": (1, 1, d),
        "vision_model.head.attention.in_proj_weight": (3 * d, d),
        "vision_model.head.attention.in_proj_bias": (3 * d,),
        "vision_model.head.attention.out_proj.weight": (d, d),
        "vision_model.head.attention.out_proj.bias": (d,),
        "vision_model.head.layernorm.weight": (d,), "vision_model.head.layernorm.bias": (d,),
        "vision_model.head.mlp.fc1.weight": (i, d), "vision_model.head.mlp.fc1.bias": (i,),
        "vision_model.head.mlp.fc2.weight": (d, i), "vision_model.head.mlp.fc2.bias": (d,),
    }
    for layer in range(c["num_hidden_layers"]):
        p = f"vision_model.encoder.layers.{layer}."
        for norm in ("layer_norm1", "layer_norm2"):
            shapes[p + norm + ".weight"] = (d,)
            shapes[p + norm + ".bias"] = (d,)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            shapes[p + "self_attn." + proj + ".weight"] = (d, d)
            shapes[p + "self_attn." + proj + ".bias"] = (d,)
        shapes[p + "mlp.fc1.weight"] = (i, d)
        shapes[p + "mlp.fc1.bias"] = (i,)
        shapes[p + "mlp.fc2.weight"] = (d, i)
        shapes[p + "mlp.fc2.bias"] = (d,)
    return shapes


class Fixture(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def model(self, overrides=None, config=None, name="model"):
        """A model folder: every tensor zero, LayerNorm weights one, then the
        overrides (name -> values)."""
        c = dict(CONFIG, **(config or {}))
        folder = os.path.join(self.root, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"vision_config": c}, f)
        tensors = {}
        for tensor, shape in tensor_shapes(c).items():
            fill = 1.0 if ("norm" in tensor and tensor.endswith(".weight")) else 0.0
            tensors[tensor] = np.full(shape, fill, dtype=np.float32)
        for tensor, values in (overrides or {}).items():
            tensors[tensor] = np.asarray(values, dtype=np.float32).reshape(tensors[tensor].shape)
        ref.write_archive(os.path.join(folder, "model.safetensors"), tensors)
        return folder

    def pixels(self, c=None):
        c = dict(CONFIG, **(c or {}))
        n = c["num_channels"] * c["image_size"] ** 2
        return np.linspace(-1.0, 1.0, n, dtype=np.float32).reshape(1, c["num_channels"], c["image_size"],
                                                                     c["image_size"])


class EmbeddingTest(Fixture):
    def test_patches_follow_the_convolution_order(self):
        # Channel d of the embedding reads one pixel: d = channel * 4 + row * 2
        # + column inside the patch, the order of the weight [D, C, P, P].
        weight = np.eye(8, dtype=np.float32).reshape(8, 2, 2, 2)
        position = np.arange(32, dtype=np.float32).reshape(4, 8) * 10
        model = ref.Siglip(self.model({"vision_model.embeddings.patch_embedding.weight": weight,
                                       "vision_model.embeddings.position_embedding.weight": position,
                                       "vision_model.embeddings.patch_embedding.bias": np.full(8, 0.5)}))
        pixels = self.pixels()
        embedded = model.embeddings(pixels)
        for token in range(4):
            py, px = divmod(token, 2)  # tokens run along the rows of the patch grid
            for d in range(8):
                c, rest = divmod(d, 4)
                dy, dx = divmod(rest, 2)
                expected = pixels[0, c, py * 2 + dy, px * 2 + dx] + 0.5 + position[token, d]
                self.assertAlmostEqual(float(embedded[token, d]), float(expected), places=4)

    def test_pixels_beyond_the_last_whole_patch_are_dropped(self):
        # Image 5 with patch 2: a 2 x 2 grid; row and column 4 are not read.
        c = {"image_size": 5}
        weight = np.ones((8, 2, 2, 2), dtype=np.float32)
        model = ref.Siglip(self.model({"vision_model.embeddings.patch_embedding.weight": weight}, config=c))
        pixels = self.pixels(c)
        embedded = model.embeddings(pixels)
        self.assertEqual(embedded.shape, (4, 8))
        self.assertAlmostEqual(float(embedded[3, 0]), float(pixels[0, :, 2:4, 2:4].sum()), places=4)


class AttentionTest(unittest.TestCase):
    def test_scores_are_scaled_by_the_inverse_square_root_of_the_head_dimension(self):
        # One head of dimension 4: the query meets the first key with product
        # a and the second with 0, so the weights are a softmax of (a/2, 0).
        a = 3.0
        q = np.array([[a, 0, 0, 0]], dtype=np.float32)
        k = np.array([[1, 0, 0, 0], [0, 1, 0, 0]], dtype=np.float32)
        v = np.array([[1, 0, 0, 0], [0, 0, 0, 0]], dtype=np.float32)
        out, weights = ref.attention(q, k, v, 1, ref.Faults())
        expected = 1.0 / (1.0 + math.exp(-a / 2))
        self.assertAlmostEqual(float(weights[0, 0, 0]), expected, places=6)
        self.assertAlmostEqual(float(out[0, 0]), expected, places=6)

    def test_heads_own_contiguous_column_groups(self):
        # Two heads of dimension 2: head 0 (columns 0-1) prefers key 0, head 1
        # (columns 2-3) key 1; each head's output takes its own value columns.
        q = np.array([[40, 0, 0, 40]], dtype=np.float32)
        k = np.array([[1, 0, 0, 0], [0, 0, 0, 1]], dtype=np.float32)
        v = np.array([[1, 2, 3, 4], [5, 6, 7, 8]], dtype=np.float32)
        out, _ = ref.attention(q, k, v, 2, ref.Faults())
        np.testing.assert_allclose(out[0], [1, 2, 7, 8], atol=1e-3)

    def test_softmax_survives_large_scores(self):
        scores = np.array([[1000.0, 999.0, -1000.0]], dtype=np.float32)
        p = ref.softmax(scores)
        np.testing.assert_allclose(p[0], [1 / (1 + math.exp(-1)), 1 / (1 + math.exp(1)), 0.0], rtol=1e-5)


class ElementwiseTest(unittest.TestCase):
    def test_gelu_is_the_tanh_approximation(self):
        # 0.8411920 with tanh, 0.8413447 with erf.
        self.assertAlmostEqual(float(ref.gelu_tanh(np.float32(1.0))), 0.8411920, places=6)
        self.assertAlmostEqual(float(ref.gelu_tanh(np.float32(-3.0))), -0.0036373, places=6)

    def test_layer_norm_uses_the_biased_variance_and_the_given_epsilon(self):
        x = np.array([[1, 2, 3, 4]], dtype=np.float32)
        y = ref.layer_norm(x, np.array([1, 1, 1, 2], np.float32), np.array([0, 0, 0, 1], np.float32), 0.5)
        expected = (np.array([1, 2, 3, 4]) - 2.5) / math.sqrt(1.25 + 0.5) * np.array([1, 1, 1, 2]) + [0, 0, 0, 1]
        np.testing.assert_allclose(y[0], expected, rtol=1e-6)


class LayerTest(Fixture):
    def test_both_branches_add_to_the_residual(self):
        # Zero projections: attention averages the value bias, out_proj adds
        # its bias; the MLP adds fc2's bias. The layer adds both to its input.
        p = "vision_model.encoder.layers.0."
        bv, bo, b2 = np.arange(8) * 0.1, np.arange(8) * -0.2, np.full(8, 0.25)
        model = ref.Siglip(self.model({p + "self_attn.v_proj.bias": bv, p + "self_attn.out_proj.bias": bo,
                                       p + "mlp.fc2.bias": b2, p + "mlp.fc1.bias": np.full(4, 1.0)}))
        seen = {}
        h = np.arange(32, dtype=np.float32).reshape(4, 8)
        out = model.layer(h, 0, ref.Faults(), lambda what, layer, value: seen.__setitem__(what, value))
        np.testing.assert_allclose(out, h + bo + b2, atol=1e-5)
        # The second norm reads the residual after attention; GeLU of fc1's bias.
        np.testing.assert_allclose(seen["norm2"], ref.layer_norm(h + bo, 1, 0, 1e-6), atol=1e-5)
        np.testing.assert_allclose(seen["mlp_gelu"], np.full((4, 4), 0.8411920), atol=1e-6)

    def test_queries_come_from_q_proj_and_keys_from_k_proj(self):
        # Q = 2x and K = 2x with its channels rotated by one: the scores are
        # not symmetric, so taking the projections the other way round would
        # give the transposed pattern. Values and out_proj pass x through;
        # the zero MLP adds nothing.
        p = "vision_model.encoder.layers.0."
        rotate = np.roll(np.eye(8), 1, axis=0) * 2
        model = ref.Siglip(self.model({p + "self_attn.q_proj.weight": np.eye(8) * 2,
                                       p + "self_attn.k_proj.weight": rotate,
                                       p + "self_attn.v_proj.weight": np.eye(8),
                                       p + "self_attn.out_proj.weight": np.eye(8)},
                                      config={"num_attention_heads": 1}))
        h = np.random.default_rng(7).normal(size=(4, 8)).astype(np.float32)
        x = ref.layer_norm(h, 1, 0, 1e-6)
        scores = (x * 2) @ (x @ rotate.T).T / math.sqrt(8)
        self.assertGreater(np.abs(scores - scores.T).max(), 1.0)
        weights = np.exp(scores - scores.max(axis=1, keepdims=True))
        weights /= weights.sum(axis=1, keepdims=True)
        out = model.layer(h, 0, ref.Faults(), lambda *a: None)
        np.testing.assert_allclose(out, h + weights @ x, atol=1e-5)

    def test_linear_reads_weights_as_output_by_input(self):
        # out_proj with a single one at [output 0, input 1]: column 1 of the
        # attention output (the value bias, 7) lands in column 0.
        p = "vision_model.encoder.layers.0."
        w = np.zeros((8, 8), dtype=np.float32)
        w[0, 1] = 1.0
        model = ref.Siglip(self.model({p + "self_attn.v_proj.bias": np.array([0, 7, 0, 0, 0, 0, 0, 0]),
                                       p + "self_attn.out_proj.weight": w}))
        out = model.layer(np.zeros((4, 8), np.float32), 0, ref.Faults(), lambda *a: None)
        np.testing.assert_allclose(out[:, 0], 7.0)
        np.testing.assert_allclose(out[:, 1], 0.0)


class HeadTest(Fixture):
    def head_model(self, wq, wk, heads):
        d = 8
        in_w = np.concatenate([wq, wk, np.eye(d)]).astype(np.float32)
        return ref.Siglip(self.model({"vision_model.head.attention.in_proj_weight": in_w,
                                      "vision_model.head.attention.out_proj.weight": np.eye(d),
                                      "vision_model.head.probe": np.arange(d, dtype=np.float32) - 3.5},
                                     config={"num_attention_heads": heads}))

    def test_probe_queries_keys_and_values_of_the_tokens(self):
        # Query = probe, key = 50 x the tokens shifted by one channel: the
        # probe picks the token whose shifted channels align with it, and the
        # pooled output is that token (values are the tokens themselves; the
        # zero MLP leaves the residual).
        d = 8
        shift = np.roll(np.eye(d), 1, axis=1) * 50
        model = self.head_model(np.eye(d), shift, heads=1)
        tokens = np.random.default_rng(3).normal(size=(4, d)).astype(np.float32)
        probe = np.arange(d, dtype=np.float32) - 3.5
        logits = tokens @ shift.T @ probe
        pooled = model.head(tokens, ref.Faults(), lambda *a: None)
        np.testing.assert_allclose(pooled, tokens[int(np.argmax(logits))], atol=1e-3)
        # The swapped projections pick by the transposed shift: another token.
        swapped = model.head(tokens, ref.Faults(swap_head_query_key=True), lambda *a: None)
        self.assertGreater(np.abs(swapped - pooled).max(), 0.1)

    def test_pooling_ignores_the_order_of_the_tokens(self):
        rng = np.random.default_rng(5)
        model = self.head_model(rng.normal(size=(8, 8)), rng.normal(size=(8, 8)), heads=2)
        tokens = rng.normal(size=(4, 8)).astype(np.float32)
        a = model.head(tokens, ref.Faults(), lambda *x: None)
        b = model.head(tokens[::-1].copy(), ref.Faults(), lambda *x: None)
        np.testing.assert_allclose(a, b, atol=1e-5)


class ProgramTest(Fixture):
    EXPECTED = {"pixel_values": (1, 2, 4, 4), "encoder_layer_00": (1, 4, 8), "encoder_layer_01": (1, 4, 8),
                "encoder_layer_00_norm2": (1, 4, 8), "encoder_layer_00_mlp_gelu": (1, 4, 4),
                "post_layernorm": (1, 4, 8), "pooler_output": (1, 8)}

    def random_model(self):
        c = {"num_hidden_layers": 2}
        rng = np.random.default_rng(11)
        overrides = {name: rng.normal(size=shape) * 0.3 for name, shape in tensor_shapes(dict(CONFIG, **c)).items()}
        return self.model(overrides, config=c)

    def test_archive_holds_every_verified_tensor_and_is_reproducible(self):
        folder = self.random_model()
        out = os.path.join(self.root, "ref.safetensors")
        self.assertEqual(ref.main(["--model", folder, "--output", out, "--seed", "4"]), 0)
        archive = ref.Archive(out)
        self.assertEqual(archive.names(), sorted(self.EXPECTED))
        for name, shape in self.EXPECTED.items():
            self.assertEqual(archive.tensor(name).shape, shape, name)
        # Reading the image back from the archive gives the same outputs.
        again = os.path.join(self.root, "again.safetensors")
        self.assertEqual(ref.main(["--model", folder, "--pixels", out, "--output", again]), 0)
        with open(out, "rb") as f, open(again, "rb") as g:
            self.assertEqual(f.read(), g.read())
        # The layer output is the next layer's input: the last one feeds the norm.
        model = ref.Siglip(folder)
        post = ref.layer_norm(archive.tensor("encoder_layer_01")[0], model.w("vision_model.post_layernorm.weight"),
                              model.w("vision_model.post_layernorm.bias"), 1e-6)
        np.testing.assert_allclose(archive.tensor("post_layernorm")[0], post, atol=1e-5)

    def test_statistics_report_broken_attention(self):
        folder = self.random_model()
        stats_file = os.path.join(self.root, "stats.json")
        self.assertEqual(ref.main(["--model", folder, "--output", os.path.join(self.root, "r.safetensors"),
                                   "--stats", stats_file]), 0)
        with open(stats_file, encoding="utf-8") as f:
            stats = json.load(f)
        self.assertEqual([entry["layer"] for entry in stats["layers"]], [0, 1])
        for entry in stats["layers"]:
            self.assertTrue(0.0 < entry["attention_entropy_ratio"] <= 1.0)
        self.assertLess(stats["uniform_attention"]["pooler_output_cosine"], 1.0)
        self.assertEqual(stats["head_query_key_swapped"]["last_layer_cosine"], 1.0)

    def test_failures_name_the_tensor_and_leave_no_output(self):
        folder = self.model()
        archive = os.path.join(folder, "model.safetensors")
        tensors = {name: ref.Archive(archive).tensor(name) for name in ref.Archive(archive).names()}
        del tensors["vision_model.head.probe"]
        ref.write_archive(archive, tensors)
        out = os.path.join(self.root, "out.safetensors")
        with open(os.devnull, "w", encoding="utf-8") as sink, contextlib.redirect_stderr(sink):
            self.assertEqual(ref.main(["--model", folder, "--output", out]), 1)
        self.assertFalse(os.path.exists(out))
        self.assertEqual([n for n in os.listdir(self.root) if n.startswith("out")], [])
        with self.assertRaisesRegex(ref.ReferenceError, "no tensor vision_model.head.probe"):
            ref.Siglip(folder).w("vision_model.head.probe")

    def test_keys_a_published_config_leaves_out_take_the_model_defaults(self):
        folder = self.model()
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"vision_config": {k: v for k, v in CONFIG.items()
                                         if k not in ("num_channels", "layer_norm_eps")}}, f)
        model = ref.Siglip(folder)
        self.assertEqual((model.channels, model.eps), (3, 1e-6))

    def test_a_model_with_another_activation_is_refused(self):
        folder = self.model()
        for act, refused in (("gelu_pytorch_tanh", False), ("gelu", True), ("quick_gelu", True)):
            with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
                json.dump({"vision_config": dict(CONFIG, hidden_act=act)}, f)
            if refused:
                with self.assertRaisesRegex(ref.ReferenceError, f"hidden_act '{act}' is not gelu_pytorch_tanh"):
                    ref.Siglip(folder)
            else:
                ref.Siglip(folder)

    def test_only_float32_tensors_are_read(self):
        path = os.path.join(self.root, "f16.safetensors")
        header = json.dumps({"x": {"dtype": "F16", "shape": [2], "data_offsets": [0, 4]}}).encode()
        header += b" " * (-len(header) % 8)
        with open(path, "wb") as f:
            f.write(len(header).to_bytes(8, "little") + header + b"\0" * 4)
        with self.assertRaisesRegex(ref.ReferenceError, "x has F16 data, expected F32"):
            ref.Archive(path).tensor("x")

    def test_an_image_of_another_shape_is_refused(self):
        model = ref.Siglip(self.model())
        with self.assertRaisesRegex(ref.ReferenceError, r"pixel_values has shape \[2, 2, 4, 4\]"):
            model.run(np.zeros((2, 2, 4, 4), np.float32))


if __name__ == "__main__":
    unittest.main()

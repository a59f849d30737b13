// Reading a command's answer in headless Chromium: JSON.parse alone against the front end's
// reader (readAnswerText), which reads the values of Json cells again only when one holds a
// number a double cannot keep, and against reading the whole answer with its own small reader.
// Answers of 100,000 rows: no Json cells; Json documents with small numbers only; the same
// with 64-bit integers in them. Medians of 7 runs each.
//   node bench/ui/answer.bench.mjs
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../ui/package.json"));
const ts = require("typescript");
const { launchBrowser } = await import(join(here, "../../tests/ui/harness.mjs"));

const source = readFileSync(join(here, "../../ui/src/api/exact-json.ts"), "utf8");
const script = ts
  .transpileModule(source, { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } })
  .outputText.replace(/^export /gm, "");

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.addScriptTag({ content: `${script}\nwindow.qv = { readAnswerText, parseExactAnswer };` });
  const lines = await page.evaluate(() => {
    const rows = 100000;
    const doc = (i, wide) =>
      `{"_id":"65f0c0ffee${String(i).padStart(14, "0")}","n":${wide ? 9007199254740993 + i * 0 : i},"tags":["a","b"],"at":{"$date":"2024-01-01T00:00:00Z"}}`;
    const make = (json, wide) => {
      const out = [];
      for (let i = 0; i < rows; i++) {
        const cells = [`{"t":"Int","v":${i}}`, `{"t":"Text","v":"name ${i}"}`, `{"t":"Float","v":${i * 1.5}}`];
        cells.push(json ? `{"t":"Json","v":${doc(i, wide)}}` : `{"t":"Text","v":"a longer text that fills its cell"}`);
        out.push(`[${cells.join(",")}]`);
      }
      return `{"ok":true,"value":{"type":"completed","result":{"columns":[],"rows":[${out.join(",")}],"rowCount":${rows},"rowsAffected":null,"durationMs":1,"truncated":false,"notices":[]}}}`;
    };
    // Interleaved, so a busy moment of a shared machine falls on every reader alike.
    const medians = (fs) => {
      const times = fs.map(() => []);
      // The order turns each run: the collection of one reader's garbage falls on the next.
      for (let run = 0; run < 9; run++)
        for (let k = 0; k < fs.length; k++) {
          const i = (run + k) % fs.length;
          const t0 = performance.now();
          fs[i]();
          times[i].push(performance.now() - t0);
        }
      return times.map((t) => t.sort((a, b) => a - b)[4]);
    };
    const out = [];
    for (const [name, text] of [
      ["no Json cells", make(false, false)],
      ["Json documents, small numbers", make(true, false)],
      ["Json documents with 64-bit integers", make(true, true)],
    ]) {
      const [plain, reader, whole] = medians([
        () => JSON.parse(text),
        () => window.qv.readAnswerText(text),
        () => window.qv.parseExactAnswer(text),
      ]);
      out.push(
        `${name} (${(text.length / 1e6).toFixed(1)} MB): JSON.parse ${plain.toFixed(0)} ms, readAnswerText ${reader.toFixed(0)} ms (${(reader / plain).toFixed(2)}x), the whole answer by the small reader ${whole.toFixed(0)} ms (${(whole / plain).toFixed(2)}x)`,
      );
    }
    return out;
  });
  for (const line of lines) console.log(`answer reading, ${line}`);
} finally {
  await browser.close();
}

// A signed mod catalog on 127.0.0.1 for the page's browser runs: the catalog under the API base
// and each file at its own address, every file answered slowly so the install shows progress.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import http from 'node:http';

const PREFIX = 'res_mods/0.9.7/';

function signedText(slug, version, files) {
  const sorted = [...files].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return `krvn-mod-v1\n${slug}\n${version}\n${sorted.map((f) => `${f.path}\t${f.size}\t${f.sha256}\n`).join('')}`;
}

// mods: [{ slug, name, version, files: { name: content }, signed: false to break the signature, ... }]
export async function startCatalog(mods, { fileDelayMs = 700 } = {}) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pubkey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  const bodies = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/launcher/api/v1/mods') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(catalog));
    }
    const body = bodies.get(req.url);
    if (body === undefined) {
      res.writeHead(404);
      return res.end();
    }
    setTimeout(() => {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
      res.end(body);
    }, fileDelayMs);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const catalog = {
    mods: mods.map((m) => {
      const files = Object.entries(m.files).map(([name, content]) => {
        const bytes = Buffer.from(content);
        const url = `/files/${m.slug}/${name}`;
        bodies.set(url, bytes);
        return { path: PREFIX + name, size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex'),
          url: base + url };
      });
      const text = signedText(m.slug, m.version, files);
      const signature = sign(null, Buffer.from(m.signed === false ? text + 'x' : text), privateKey).toString('base64');
      return {
        slug: m.slug, name: m.name, author: m.author ?? '', summary: m.summary ?? '', description: m.description ?? '',
        category: m.category ?? '', icon_url: null,
        version: { version: m.version, changelog: m.changelog ?? '', client_version: '0.9.7', files,
          published_at: m.published_at ?? null, signature },
      };
    }),
  };
  return {
    apiBase: `${base}/launcher/api/v1`,
    pubkey,
    requests,
    stop: () => new Promise((r) => server.close(r)),
  };
}

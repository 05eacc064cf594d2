// A tiny static server for the page set: the page's own origin in the tests,
// sending the same content-security policy as the desktop window.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';

export const CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; connect-src 'self' ipc: vorla: https://mirelhub.example; font-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// Serves roots on 127.0.0.1 at a free port: web/ and the page files generated
// into the build tree. A file is looked up in each root in turn; missing
// files answer 404, so a broken asset reference shows up instead of being
// papered over.
export async function startServer(roots) {
  const bases = roots.map((r) => path.resolve(r));
  const find = async (rel) => {
    for (const base of bases) {
      const file = path.resolve(base, '.' + rel);
      if (file !== base && !file.startsWith(base + path.sep)) continue;
      try {
        return { file, body: await fs.readFile(file) };
      } catch (e) {
        if (e.code !== 'ENOENT' && e.code !== 'EISDIR') throw e;
      }
    }
    throw Object.assign(new Error('not found'), { code: 'ENOENT' });
  };
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      let rel = decodeURIComponent(url.pathname);
      if (rel.endsWith('/')) rel += 'index.html';
      const { file, body } = await find(rel);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch (e) {
      res.writeHead(e.code === 'ENOENT' || e.code === 'EISDIR' ? 404 : 500, { 'Content-Security-Policy': CSP });
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

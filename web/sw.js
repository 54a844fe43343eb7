// Service worker of the Vesk web client: the page shell from the network first, from the
// cache when the host cannot be reached. The API and the terminal socket never pass here.
'use strict';

const CACHE = 'vesk-v1';
const SHELL = ['/', '/app.js', '/style.css', '/manifest.webmanifest'];
const OFFLINE_TEXT = '离线：无法连接主机';

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches.open(CACHE)
      .then((cache) => cache.addAll(SHELL))
      .catch(() => {})
      .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.pathname.startsWith('/api/')) return;
  event.respondWith(
    fetch(request)
      .then((response) => {
        if (response.ok && url.origin === self.location.origin) {
          const copy = response.clone();
          caches.open(CACHE).then((cache) => cache.put(request, copy)).catch(() => {});
        }
        return response;
      })
      .catch(() => caches.match(request).then((cached) => cached || new Response(OFFLINE_TEXT, {
        status: 503,
        headers: { 'Content-Type': 'text/plain; charset=utf-8' },
      }))));
});

// The folder context of a request, decided in one place for a single send and a collection run:
// the folder chain (top-level folder first, at most 65 ids), the folder variables merged along it
// (a deeper folder wins, within a folder a later row wins, empty keys skipped; the names whose
// winning row is secret are listed apart), the folder
// pre-scripts outermost first and the folder post-scripts from the request's own folder outward
// (blank scripts skipped), and the tree order of the requests under a folder.
import { invoke } from './bridge.js';

export const MAX_CHAIN = 65;

// Ids from the top-level folder down to folderId; a longer chain or a cycle keeps the nearest 65.
export function folderChain(folders, folderId) {
  if (folderId === null || folderId === undefined) return [];
  const parent = new Map(folders.map((f) => [f.id, f.parent_folder_id ?? null]));
  const out = [];
  let id = folderId;
  while (id !== null && id !== undefined && out.length < MAX_CHAIN) {
    out.push(id);
    id = parent.has(id) ? parent.get(id) : null;
  }
  return out.reverse();
}

const blank = (t) => !t || !t.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');

// details: map of folder id to { pre_script, post_script, vars: [{ key, value, is_secret }] }.
export function folderContext(chain, details) {
  const vars = {};
  const secrets = new Set();
  const pre = [];
  const post = [];
  for (const id of chain) {
    const d = details.get(id);
    if (!d) continue;
    for (const v of d.vars || []) {
      if (v.key === '') continue;
      vars[v.key] = v.value;
      if (v.is_secret) secrets.add(v.key);
      else secrets.delete(v.key);
    }
    if (!blank(d.pre_script)) pre.push(d.pre_script);
  }
  for (const id of [...chain].reverse()) {
    const d = details.get(id);
    if (d && !blank(d.post_script)) post.push(d.post_script);
  }
  return { vars, secrets, pre, post };
}

// Reads the folders of the workspace and the details along the request's chain.
export async function loadFolderContext(workspaceId, folderId) {
  if (folderId === null || folderId === undefined) return { vars: {}, secrets: new Set(), pre: [], post: [] };
  const folders = await invoke('list_folders', { workspaceId });
  const chain = folderChain(folders, folderId).filter((id) => folders.some((f) => f.id === id));
  const details = new Map();
  for (const id of chain) details.set(id, await invoke('get_folder_detail', { id }));
  return folderContext(chain, details);
}

// The ids of the requests under a folder (its subfolders included) in tree order, or of the whole
// workspace when folderId is null.
export function requestsUnder(folders, requests, folderId) {
  const children = new Map();
  for (const f of folders) {
    const key = f.parent_folder_id ?? null;
    if (!children.has(key)) children.set(key, []);
    children.get(key).push(f);
  }
  const byFolder = new Map();
  for (const r of requests) {
    const key = r.folder_id ?? null;
    if (!byFolder.has(key)) byFolder.set(key, []);
    byFolder.get(key).push(r);
  }
  const ids = [];
  const seen = new Set();
  const walk = (fid) => {
    if (seen.has(fid)) return;
    seen.add(fid);
    const items = [...(byFolder.get(fid) || []).map((r) => ({ pos: r.position, req: r })),
      ...(children.get(fid) || []).map((f) => ({ pos: f.position, folder: f }))];
    items.sort((a, b) => a.pos - b.pos);
    for (const it of items) {
      if (it.req) ids.push(it.req.id);
      else walk(it.folder.id);
    }
  };
  walk(folderId);
  return ids;
}

// What the views share: the current workspace and environment and the environment's variables.
import { invoke } from './bridge.js';

const listeners = new Set();

export const state = {
  workspace: null,
  workspaceId: null,
  environment: null,
  envVars: {},
  envSecrets: new Set(),

  async setWorkspace(ws) {
    this.workspace = ws;
    this.workspaceId = ws ? ws.id : null;
    this.notify('workspace');
  },

  async setEnvironment(env) {
    this.environment = env;
    this.envVars = {};
    this.envSecrets = new Set();
    if (env) {
      try {
        for (const v of await invoke('list_env_vars', { envId: env.id })) {
          if (v.key === '') continue;
          this.envVars[v.key] = v.value;
          if (v.is_secret) this.envSecrets.add(v.key);
          else this.envSecrets.delete(v.key);
        }
      } catch (e) {
        this.envVars = {};
      }
    }
    this.notify('environment');
  },

  on(fn) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },

  notify(what) {
    for (const fn of listeners) fn(what);
  },
};

import './style.css';
import { runtime } from './runtime';
import { mountSettings } from './settings';

const root = document.getElementById('root')!;
runtime.onDisconnect = () => {
  document.body.classList.add('disconnected');
};
mountSettings(root);

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { isNativeBridgePresent } from './core/native';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <p className="p-6">Lumaro Rorev {isNativeBridgePresent() ? 'native' : 'simulation'}</p>
  </StrictMode>,
);

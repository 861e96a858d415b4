// The layer workspace document as the back end checks and stores it.

export interface LayerText {
  content: string;
  fontFamily: string;
  bold: boolean;
  align: 'left' | 'center' | 'right';
  color: string;
  fontSize: number;
  lineHeight: number;
  letterSpacing: number;
  boxWidth: number;
  boxHeight: number;
}

export interface Layer {
  id: string;
  name?: string;
  description?: string;
  background: boolean;
  visible: boolean;
  x: number;
  y: number;
  width: number;
  height: number;
  opacity: number;
  dataUrl?: string;
  text?: LayerText | null;
  textBackup?: LayerText | null;
}

export interface LayerDocument {
  schemaVersion: 1;
  width: number;
  height: number;
  layers: Layer[];
}

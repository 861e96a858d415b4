// The project a canvas belongs to, for cards that name their scope by it.
import { createContext, useContext } from 'react';

export const ProjectIdContext = createContext<string | null>(null);

export const useProjectId = () => useContext(ProjectIdContext);
